// Typed values over one long-lived connection (local pipe and TCP on loopback), each beside a
// raw send/recv loop of the same sizes on the same descriptors; and a stream of small messages
// composed in a buffer connection and sent with one raw transfer per batch, beside ZeroMQ
// PUSH/PULL on the same messages when it is installed.
//
// "--count=<write|read>:<pipe|tcp>:<int|long|string32>:<n>" does only n typed operations of one
// kind, so that bench/run can count the system calls under strace.
#include "BenchSupport.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef KVBENCH_HAVE_ZMQ
#include <zmq.h>
#endif

using KovaNet::KovaBufferConnection;
using KovaNet::KovaConnection;
using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;

namespace {

// Values of each way, typed or raw, in one benchmark iteration. kBlocks has to divide it evenly,
// because setCounters divides the summed time by this number and not by the values really moved.
constexpr int kValues = 50 * 1000;
// Has to be a multiple of kMessagesPerBatch. batchedStream sends full batches only, 1000000 / 64 =
// 15625 of them, while its reader expects exactly kMessages messages; a remainder would leave
// bytes in the shared connection.
constexpr int kMessages = 1000 * 1000;
constexpr int kMessagesPerBatch = 64;

enum Kind { KindInt, KindLong, KindString };

// Bytes that one value takes on the wire. A string is a 4-byte length and its 32 characters, hence
// 36. The peer threads size their reads by this, so it must agree with what the typed operations
// send, or drain would wait for ever or leave bytes behind.
std::size_t wireSize(Kind nKind) {
    return nKind == KindInt ? 4 : nKind == KindLong ? 8 : 36;
}

// Exactly 32 characters long; wireSize, wireValue and rawWrites have that length written in as a
// number, so a change here must be made there too.
const KovaString& sampleString() {
    static const KovaString s("abcdefghijklmnopqrstuvwxyz012345");
    return s;
}

// The wire bytes of one value of the kind, as the typed operations write them.
std::vector<char> wireValue(Kind nKind) {
    std::vector<char> bytes(wireSize(nKind), 0);
    // Numbers travel in network byte order. For a string this word is the length, 32; for the
    // other kinds it is the value 7, and the vector's zero fill supplies the remaining bytes of a
    // long.
    uint32_t n = htonl(nKind == KindString ? 32u : 7u);
    std::memcpy(bytes.data(), &n, sizeof n);
    if (nKind == KindString) {
        std::memcpy(bytes.data() + 4, sampleString().data(), 32);
    }
    return bytes;
}

// One connected pair of a transport: the typed side and the raw descriptor of its peer.
struct Pair {
    KovaSmartPointer<KovaConnection> spTyped;
    KovaSmartPointer<KovaConnection> spPeer;
    int fdTyped = -1;
    int fdPeer = -1;
};

// The raw loops must run on the very descriptor the typed side uses, so it is dug out of the
// connection here. The argument has to be a socket or a pipe connection; no third type is provided
// for.
int descriptorOf(KovaConnection* pConnection) {
    if (auto* pSocket = dynamic_cast<KovaNet::KovaSocketConnection*>(pConnection)) {
        return *static_cast<int*>(pSocket->getSocket());
    }
    auto* pPipe = dynamic_cast<KovaNet::KovaPipeConnection*>(pConnection);
    return *static_cast<int*>(pPipe->getPipeHandle());
}

// Opened on the first call and then shared by all later pipe benchmarks and the batched stream.
// Each user must therefore leave the connection empty, with as many bytes read as were written.
Pair& pipePair() {
    static Pair pair = [] {
        static const std::string sDir = kvbench::makeTempDir("kvbench");
        // Set before the server and the client connection are constructed, and before the accept
        // thread starts, since changing the environment while other threads run is not safe.
        setenv("KVNET_PIPE_DIR", sDir.c_str(), 1);
        // Static, so that the server outlives this lambda. The pair finishes its construction
        // later and is thus destroyed before the server.
        static KovaSmartPointer<KovaNet::KovaPipeServer> spServer =
            new KovaNet::KovaPipeServer("kvbench");
        spServer->waitForInit();
        Pair p;
        // Accepting runs on its own thread so that this one is free to establish the other end.
        std::thread accept([&p] { p.spPeer = spServer->waitForClient(false); });
        p.spTyped = new KovaNet::KovaPipeConnection("kvbench");
        p.spTyped->establish();
        // The thread writes p.spPeer, so it must be joined before the peer's descriptor is read
        // and before p is returned.
        accept.join();
        p.fdTyped = descriptorOf(p.spTyped);
        p.fdPeer = descriptorOf(p.spPeer);
        return p;
    }();
    return pair;
}

// A server socket that binds before its first wait, so that its port is known at once.
class BoundServerSocket : public KovaNet::KovaServerSocket {
public:
    BoundServerSocket() : KovaServerSocket(0, 16, "127.0.0.1") { init(); }
};

// Same scheme as pipePair: opened once, accepted on a helper thread, joined before spPeer is
// touched, and shared by all TCP benchmarks.
Pair& tcpPair() {
    static Pair pair = [] {
        static KovaSmartPointer<BoundServerSocket> spServer = new BoundServerSocket;
        // The port is asked for rather than fixed, and the client connection below needs it in its
        // constructor.
        int nPort = spServer->getBoundPort();
        Pair p;
        std::thread accept([&p] { p.spPeer = spServer->waitForClient(false); });
        p.spTyped = new KovaNet::KovaSocketConnection("127.0.0.1", nPort, true, false);
        p.spTyped->establish();
        accept.join();
        p.fdTyped = descriptorOf(p.spTyped);
        p.fdPeer = descriptorOf(p.spPeer);
        return p;
    }();
    return pair;
}

// Reads nBytes from fd in large pieces.
void drain(int fd, std::size_t nBytes) {
    std::vector<char> buffer(256 * 1024);
    while (nBytes > 0) {
        // Never asks for more than is still due, so that bytes of a following block stay in the
        // stream. recv works on sockets only, so the descriptors of the pipe transport have to be
        // sockets as well.
        ssize_t n = ::recv(fd, buffer.data(), buffer.size() < nBytes ? buffer.size() : nBytes, 0);
        if (n <= 0) {
            std::perror("drain");
            std::exit(1);
        }
        nBytes -= static_cast<std::size_t>(n);
    }
}

// Writes the bytes of n values to fd in large pieces.
void feed(int fd, Kind nKind, int n) {
    // All values are laid out in memory first, so that the peer needs few system calls and the
    // cost measured lies mostly with the reading side.
    std::vector<char> one = wireValue(nKind);
    std::vector<char> all;
    all.reserve(one.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        all.insert(all.end(), one.begin(), one.end());
    }
    std::size_t nAt = 0;
    while (nAt < all.size()) {
        // A write may take only part of the data, so nAt moves on by what was accepted and the
        // loop offers the rest.
        ssize_t nSent = ::write(fd, all.data() + nAt, all.size() - nAt);
        if (nSent <= 0) {
            std::perror("feed");
            std::exit(1);
        }
        nAt += static_cast<std::size_t>(nSent);
    }
}

void typedWrites(KovaConnection& c, Kind nKind, int n) {
    for (int i = 0; i < n; ++i) {
        switch (nKind) {
        case KindInt:
            c.transfer(7);
            break;
        case KindLong:
            // The suffix matters: 7L selects the transfer for long and puts 8 bytes on the wire,
            // where a plain 7 would send 4 and leave the peer waiting.
            c.transfer(7L);
            break;
        case KindString:
            c.transfer(sampleString());
            break;
        }
    }
}

// Returns a sum that depends on each value read, for the caller to hand to DoNotOptimize. A string
// counts by its length, so 2500 strings give 80000.
long typedReads(KovaConnection& c, Kind nKind, int n) {
    long nSum = 0;
    for (int i = 0; i < n; ++i) {
        switch (nKind) {
        case KindInt:
            nSum += c.receiveInt();
            break;
        case KindLong:
            nSum += c.receiveLong();
            break;
        case KindString:
            nSum += static_cast<long>(c.receiveString().size());
            break;
        }
    }
    return nSum;
}

// The floor: the same values, each with the system calls a program would make by hand (a
// string as its length and then its bytes).
void rawWrites(int fd, Kind nKind, int n) {
    // Built once outside the loop, so that the loop itself is little more than the system calls.
    std::vector<char> one = wireValue(nKind);
    for (int i = 0; i < n; ++i) {
        if (nKind == KindString) {
            ::send(fd, one.data(), 4, MSG_NOSIGNAL);
            ::send(fd, one.data() + 4, 32, MSG_NOSIGNAL);
        } else {
            ::send(fd, one.data(), one.size(), MSG_NOSIGNAL);
        }
    }
}

// A stream may hand over fewer bytes than asked for, so this repeats until all n have arrived. An
// end of stream or an error ends the whole program.
void recvAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t nGot = ::recv(fd, p, n, 0);
        if (nGot <= 0) {
            std::perror("recv");
            std::exit(1);
        }
        p += nGot;
        n -= static_cast<std::size_t>(nGot);
    }
}

long rawReads(int fd, Kind nKind, int n) {
    long nSum = 0;
    // Holds the length word and the characters behind it: 4 + 32 = 36 bytes for the sample string.
    // A sample of more than 60 characters would need a larger buffer.
    char buffer[64];
    for (int i = 0; i < n; ++i) {
        uint32_t nWire;
        recvAll(fd, buffer, nKind == KindLong ? 8 : 4);
        std::memcpy(&nWire, buffer, 4);
        if (nKind == KindString) {
            std::size_t nLen = ntohl(nWire);
            recvAll(fd, buffer + 4, nLen);
            // Constructs a KovaString as well, because receiveString also yields a string object;
            // without it the raw side would be spared that work.
            nSum += static_cast<long>(KovaString(buffer + 4, nLen).size());
            continue;
        }
        nSum += static_cast<long>(ntohl(nWire));
    }
    return nSum;
}

Pair& pairOf(bool bTcp) {
    return bTcp ? tcpPair() : pipePair();
}

// Typed and raw alternate in blocks within each run, so that a disturbance of the machine
// falls on both alike; the counters are nanoseconds per value of each.
constexpr int kBlocks = 20;
// 50000 / 20 = 2500 values per block.
constexpr int kBlockValues = kValues / kBlocks;

// The times are sums over all blocks of one kind, 20 x 2500 = kValues values. This is right for
// one iteration per run, which registerAll fixes with Iterations(1); with more, the divisor would
// have to grow too.
void setCounters(benchmark::State& state, double nTypedNs, double nRawNs) {
    state.counters["typed_ns"] = nTypedNs / kValues;
    state.counters["raw_ns"] = nRawNs / kValues;
}

void writeBench(benchmark::State& state, bool bTcp, Kind nKind) {
    // The first call opens the connection, and it does so before the timed loop, so the setup is
    // not counted.
    Pair& p = pairOf(bTcp);
    double nTypedNs = 0, nRawNs = 0;
    for (auto _ : state) {
        for (int nBlock = 0; nBlock < 2 * kBlocks; ++nBlock) {
            // The order is typed, raw, raw, typed, repeated ten times over the 40 blocks. Each way
            // gets 20 blocks, and a slow drift of the machine weighs about equally on both.
            bool bTyped = (nBlock % 4 == 0 || nBlock % 4 == 3);
            // The clock covers the start of the thread and its join, alike for typed and raw, so a
            // block ends only when the peer has received its last byte. For string32 that is 36 x
            // 2500 = 90000 bytes.
            auto t0 = std::chrono::steady_clock::now();
            std::thread reader(drain, p.fdPeer, wireSize(nKind) * kBlockValues);
            if (bTyped) {
                typedWrites(*p.spTyped, nKind, kBlockValues);
            } else {
                rawWrites(p.fdTyped, nKind, kBlockValues);
            }
            reader.join();
            double nNs =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count();
            (bTyped ? nTypedNs : nRawNs) += nNs;
        }
    }
    setCounters(state, nTypedNs, nRawNs);
}

void readBench(benchmark::State& state, bool bTcp, Kind nKind) {
    Pair& p = pairOf(bTcp);
    double nTypedNs = 0, nRawNs = 0;
    for (auto _ : state) {
        for (int nBlock = 0; nBlock < 2 * kBlocks; ++nBlock) {
            bool bTyped = (nBlock % 4 == 0 || nBlock % 4 == 3);
            auto t0 = std::chrono::steady_clock::now();
            // Feeding needs its own thread: a block can be larger than the socket buffers hold,
            // and the write would then block with nobody reading.
            std::thread writer(feed, p.fdPeer, nKind, kBlockValues);
            // Typed and raw reads take turns on the same descriptor. Each block must consume
            // exactly what was fed, and the typed side must not read ahead, or the next block
            // would start in the middle of a value.
            long nSum = bTyped ? typedReads(*p.spTyped, nKind, kBlockValues)
                               : rawReads(p.fdTyped, nKind, kBlockValues);
            benchmark::DoNotOptimize(nSum);
            writer.join();
            double nNs =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count();
            (bTyped ? nTypedNs : nRawNs) += nNs;
        }
    }
    setCounters(state, nTypedNs, nRawNs);
}

// One message: a handle and a notification id, composed as typed longs.
void composeMessage(KovaBufferConnection& b, long nId) {
    // Two longs of 8 bytes make 16 bytes per message. The reader's byte count in batchedStream and
    // the receive buffer in zmqStream both rely on that size.
    b.transfer(3L);
    b.transfer(nId);
}

void batchedStream(benchmark::State& state) {
    Pair& p = pipePair();
    for (auto _ : state) {
        std::thread reader(drain, p.fdPeer, static_cast<std::size_t>(kMessages) * 16);
        long nError = 0;
        for (int i = 0; i < kMessages; i += kMessagesPerBatch) {
            // A new buffer for each batch, so it holds only these 64 messages, 64 x 16 = 1024
            // bytes, when it is sent.
            KovaBufferConnection batch;
            for (int j = 0; j < kMessagesPerBatch; ++j) {
                composeMessage(batch, i + j);
            }
            p.spTyped->transfer(static_cast<const char*>(batch.buf()), batch.size(), &nError);
        }
        reader.join();
    }
    // A rate counter is divided by the elapsed time, which is wall time here because the benchmark
    // is registered with UseRealTime.
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

#ifdef KVBENCH_HAVE_ZMQ
void zmqStream(benchmark::State& state) {
    static const std::string sDir = kvbench::makeTempDir("kvbench-zmq");
    std::string sEndpoint = "ipc://" + sDir + "/stream";
    void* pContext = zmq_ctx_new();
    void* pPull = zmq_socket(pContext, ZMQ_PULL);
    zmq_bind(pPull, sEndpoint.c_str());
    void* pPush = zmq_socket(pContext, ZMQ_PUSH);
    zmq_connect(pPush, sEndpoint.c_str());
    for (auto _ : state) {
        // A ZeroMQ socket must not be used by two threads at once. Only the reader touches pPull
        // while it runs; its start and its join pass the socket over and back.
        std::thread reader([pPull] {
            char buffer[16];
            for (int i = 0; i < kMessages; ++i) {
                zmq_recv(pPull, buffer, sizeof buffer, 0);
            }
        });
        for (int i = 0; i < kMessages; ++i) {
            // Composed exactly as for the batched stream, but each message has its own buffer and
            // its own zmq_send.
            KovaBufferConnection message;
            composeMessage(message, i);
            zmq_send(pPush, message.buf(), static_cast<size_t>(message.size()), 0);
        }
        reader.join();
    }
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // Without a linger period, closing discards anything unsent, so zmq_ctx_term cannot hang on
    // it. Both sockets must be closed first, because zmq_ctx_term waits for open ones.
    int nLinger = 0;
    zmq_setsockopt(pPush, ZMQ_LINGER, &nLinger, sizeof nLinger);
    zmq_close(pPush);
    zmq_close(pPull);
    zmq_ctx_term(pContext);
}
#endif

// These names become part of the benchmark names. printSummary spells them out again in its loops
// and countMode compares with them, so all three must change together.
const char* kindName(Kind nKind) {
    return nKind == KindInt ? "int" : nKind == KindLong ? "long" : "string32";
}

void registerAll() {
    for (bool bTcp : {false, true}) {
        for (Kind nKind : {KindInt, KindLong, KindString}) {
            // Gives names such as "tcp/long/write", the same form in which printSummary looks the
            // results up.
            std::string sBase = std::string(bTcp ? "tcp" : "pipe") + "/" + kindName(nKind);
            benchmark::RegisterBenchmark((sBase + "/write").c_str(), writeBench, bTcp, nKind)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
            benchmark::RegisterBenchmark((sBase + "/read").c_str(), readBench, bTcp, nKind)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
    }
    benchmark::RegisterBenchmark("stream/batched", batchedStream)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
#ifdef KVBENCH_HAVE_ZMQ
    benchmark::RegisterBenchmark("stream/zmq", zmqStream)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
#endif
}

void printSummary(const kvbench::SummaryReporter& r) {
    std::fflush(stdout);
    // bench/run takes the lines after this marker for its summary.
    std::printf("\n#summary\n");
    std::printf("typed values over one connection: ns per value, typed beside raw send/recv "
                "(blocks of each alternating in one run; median of the repetitions; goal: ratio at "
                "most 1.10)\n");
    for (const char* pszTransport : {"pipe", "tcp"}) {
        for (const char* pszKind : {"int", "long", "string32"}) {
            for (const char* pszDir : {"write", "read"}) {
                std::string s = std::string(pszTransport) + "/" + pszKind + "/" + pszDir;
                double nTyped = r.counter(s, "typed_ns");
                double nRaw = r.counter(s, "raw_ns");
                // A negative number is taken as no result for this name, and the line is left out.
                if (nTyped < 0 || nRaw < 0) {
                    continue;
                }
                std::printf("  %-24s typed %8.1f ns   raw %8.1f ns   ratio %5.2f%s\n", s.c_str(),
                            nTyped, nRaw, nTyped / nRaw, nTyped / nRaw <= 1.10 ? "" : "  MISSED");
            }
        }
    }
    // Taken as nanoseconds for all kMessages messages: 200000000 ns is 0.2 s, or 5000000 messages
    // per second. Both streams carry the same number, so the time of ZeroMQ divided by ours is the
    // ratio of the rates, and 1.0 or more means ours is at least as fast.
    double nBatched = r.time("stream/batched");
    double nZmq = r.time("stream/zmq");
    if (nBatched > 0) {
        std::printf("\nbatched stream of 16-byte messages over a pipe (%d per raw transfer)\n",
                    kMessagesPerBatch);
        std::printf("  kvnet %12.0f msgs/s", kMessages / (nBatched * 1e-9));
        if (nZmq > 0) {
            std::printf("   ZeroMQ PUSH/PULL (ipc) %12.0f msgs/s   ratio %5.2f%s",
                        kMessages / (nZmq * 1e-9), nZmq / nBatched,
                        nZmq / nBatched >= 1.0 ? "" : "  MISSED");
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The counting mode: one kind of typed operation, n times, nothing else of note.
int countMode(const char* pszSpec) {
    char szDir[8] = {}, szTransport[8] = {}, szKind[16] = {};
    int n = 0;
    // Takes for example "write:tcp:long:1000". The widths leave room for the closing zero, and a
    // longer field stops short of its colon, so fewer than four items match and the argument is
    // refused.
    if (std::sscanf(pszSpec, "%7[^:]:%7[^:]:%15[^:]:%d", szDir, szTransport, szKind, &n) != 4) {
        std::fprintf(stderr, "bad --count\n");
        return 1;
    }
    // Only "int" and "long" are compared; any other word selects the string kind. Likewise any
    // transport but "tcp" means the pipe, and any direction but "write" means read.
    Kind nKind = std::string(szKind) == "int"    ? KindInt
                 : std::string(szKind) == "long" ? KindLong
                                                 : KindString;
    Pair& p = pairOf(std::string(szTransport) == "tcp");
    if (std::string(szDir) == "write") {
        std::thread reader([&] {
            // read(), not recv(), so the count of recvfrom/sendto is the typed side's alone.
            std::vector<char> buffer(256 * 1024);
            std::size_t nLeft = wireSize(nKind) * static_cast<std::size_t>(n);
            while (nLeft > 0) {
                ssize_t nGot =
                    ::read(p.fdPeer, buffer.data(), buffer.size() < nLeft ? buffer.size() : nLeft);
                if (nGot <= 0) {
                    std::exit(1);
                }
                nLeft -= static_cast<std::size_t>(nGot);
            }
        });
        typedWrites(*p.spTyped, nKind, n);
        reader.join();
    } else {
        // feed uses write() and not send(), so in this direction too the peer adds nothing to the
        // count of sendto and recvfrom.
        std::thread writer(feed, p.fdPeer, nKind, n);
        benchmark::DoNotOptimize(typedReads(*p.spTyped, nKind, n));
        writer.join();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, since it would report --count as
    // unrecognized. It must be the sole argument.
    if (argc == 2 && std::strncmp(argv[1], "--count=", 8) == 0) {
        return countMode(argv[1] + 8);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll();
    kvbench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The reporter has collected the results by now, so the summary comes after the library's own
    // output.
    printSummary(reporter);
    return 0;
}
