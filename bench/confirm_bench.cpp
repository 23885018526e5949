// Confirmed and kept notifications beside raw floors, pipe and TCP, in one run:
//   - confirmed: remoteNotify until the sink's answer, one at a time, beside a raw ping-pong
//     (connect, write the 16-byte message, end the stream, read the 8-byte answer, close; the
//     server accepts, reads 16, writes 8, closes);
//   - kept: many notifications over the address's kept connection, then flush, beside a raw
//     long-lived connection that carries the same messages and answers with the same window
//     (64); one sender, and 8 senders sharing the connection (the figure to put beside D-Bus
//     signals on a long-lived connection from kvnet_notify_bench).
// Blocks of the library and of its floor alternate (A B B A), so both see the same machine.
#include "BenchSupport.hpp"

#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;
using Clock = std::chrono::steady_clock;

namespace {

using kvbench::readFull;

// Both sides of confirmed() send this many per block, and alternate() is given the same number to
// turn blocks into a rate, so the loops and this constant must stay in step.
constexpr int kConfirmedBlock = 500;
constexpr int kKeptBlock = 20000;
// With 16-byte messages and 8-byte answers, at most 1024 bytes of messages and 512 bytes of
// answers are under way at once on the raw connection.
constexpr int kWindow = 64;
constexpr int kSenders = 8;

// Set by main before any benchmark runs. rawServer() puts its socket files here, and
// KVNET_PIPE_DIR carries the same directory to the library.
std::string g_sPipeDir;

// ---- the library ----

class CountingCallback : public KovaNet::KovaNotificationCallback {
public:
    explicit CountingCallback(int nId) : KovaNotificationCallback(nId) {}
    std::atomic<long> m_nCalls{0};

protected:
    // Reads one long from the connection, so that taking a value out of the notification is part
    // of the measured work; DoNotOptimize keeps the result from being discarded.
    void doCallback(KovaSmartPointer<KovaNet::KovaConnection>& spConnection) override {
        benchmark::DoNotOptimize(spConnection->receiveLong());
        m_nCalls.fetch_add(1, std::memory_order_relaxed);
    }
};

struct Sink {
    std::unique_ptr<KovaNet::KovaLibraryCallbackSink> pSink;
    KovaString sAddress;
    int nId = 0;
};

// Builds the sink of a transport on first use and hands out the same one afterwards, so
// repetitions and all senders of a transport share one address. The map is static, so the
// reference stays valid across benchmarks.
Sink& sink(const std::string& sTransport) {
    static std::map<std::string, std::unique_ptr<Sink>> sinks;
    auto& p = sinks[sTransport];
    if (!p) {
        p.reset(new Sink);
        // The transport reaches the sink through this variable, so it has to be set before the
        // constructor runs; a second transport sets it anew for its own sink.
        setenv("PXINTF_CALLB_CONN_TYPE", sTransport.c_str(), 1);
        p->pSink.reset(new KovaNet::KovaLibraryCallbackSink("kvbench"));
        auto& container = p->pSink->getCallbackContainer();
        // The id comes first because the callback is built with it, and proxy() later uses the
        // same id to address this callback.
        p->nId = container.getNewId();
        container.add(new CountingCallback(p->nId));
        p->sAddress = p->pSink->getCallbackAddress();
    }
    return *p;
}

KovaSmartPointer<KovaNet::KovaProxyDependent> proxy(const std::string& sTransport,
                                                    KovaNet::KovaProxyDependent::Delivery e) {
    Sink& s = sink(sTransport);
    // Each call gives a separate proxy, but the proxies of one transport all carry the same
    // address and id. The first call also starts the sink, which therefore happens before any
    // timing.
    KovaSmartPointer<KovaNet::KovaProxyDependent> sp(
        new KovaNet::KovaProxyDependent(s.sAddress, s.nId));
    sp->setDelivery(e);
    return sp;
}

// ---- the floor: raw system calls ----

struct RawServer {
    int fd = -1;
    // Wide enough for either family: rawServer() fills it as a sockaddr_un or a sockaddr_in, and
    // rawConnect() passes it with nAddressLength to connect without looking inside.
    sockaddr_storage address{};
    socklen_t nAddressLength = 0;
    bool bPipe = false;
};

// Repeats send until all n bytes are out, since a stream socket may take only part of them.
// MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that would
// end the program.
bool writeFull(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t nSent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (nSent <= 0) {
            return false;
        }
        p += nSent;
        n -= static_cast<std::size_t>(nSent);
    }
    return true;
}

// Serves one connection: reads 16-byte messages and answers each with 8 bytes, all the
// answers for one read in one write, until the peer ends the stream.
void serveConnection(int c) {
    std::vector<char> buffer(65536);
    // Bytes at the front of the buffer that do not yet form a whole message. After each pass this
    // is at most 15, so the next read has room and a result of 0 can only mean the end of the
    // stream.
    std::size_t nHave = 0;
    std::vector<char> answers;
    for (;;) {
        ssize_t n = ::read(c, buffer.data() + nHave, buffer.size() - nHave);
        if (n <= 0) {
            break;
        }
        nHave += static_cast<std::size_t>(n);
        // A read may end in the middle of a message. With 40 bytes at hand, 2 messages are
        // answered with 16 bytes, and the remaining 8 move to the front to wait for the rest.
        std::size_t nMessages = nHave / 16;
        answers.assign(nMessages * 8, 0);
        for (std::size_t i = 0; i < nMessages; ++i) {
            answers[i * 8] = static_cast<char>(0xac);
        }
        std::memmove(buffer.data(), buffer.data() + nMessages * 16, nHave - nMessages * 16);
        nHave -= nMessages * 16;
        // There is nothing to write while less than one whole message has come; a failed write
        // means the peer is gone, so the connection ends.
        if (!answers.empty() && !writeFull(c, answers.data(), answers.size())) {
            break;
        }
    }
    ::close(c);
}

// A ping-pong server answers each connection on its accepting thread, as a sink does; a
// long-lived one gives each connection a thread of its own.
RawServer& rawServer(const std::string& sTransport, bool bPingPong) {
    static std::map<std::string, std::unique_ptr<RawServer>> servers;
    // The key joins transport and kind, as in "pipe/longlived", so one transport can have both
    // servers at once, each with its own listening socket.
    auto& p = servers[sTransport + (bPingPong ? "/pingpong" : "/longlived")];
    if (p) {
        return *p;
    }
    p.reset(new RawServer);
    // The accepting thread keeps this plain pointer. It stays valid because the static map owns
    // the object and no entry is removed.
    RawServer* s = p.get();
    s->bPipe = sTransport == "pipe";
    if (s->bPipe) {
        s->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto* pAddress = reinterpret_cast<sockaddr_un*>(&s->address);
        pAddress->sun_family = AF_UNIX;
        std::snprintf(pAddress->sun_path, sizeof pAddress->sun_path, "%s/raw-%s",
                      g_sPipeDir.c_str(), bPingPong ? "pingpong" : "longlived");
        s->nAddressLength = sizeof(sockaddr_un);
    } else {
        s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto* pAddress = reinterpret_cast<sockaddr_in*>(&s->address);
        pAddress->sin_family = AF_INET;
        // The port is left at zero, so the system chooses one; getsockname below writes it back
        // into the address that clients connect to.
        pAddress->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s->nAddressLength = sizeof(sockaddr_in);
    }
    ::bind(s->fd, reinterpret_cast<sockaddr*>(&s->address), s->nAddressLength);
    ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->address), &s->nAddressLength);
    ::listen(s->fd, SOMAXCONN);
    // Runs for the life of the program.
    std::thread([s, bPingPong] {
        for (;;) {
            int c = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            if (bPingPong) {
                char buffer[16];
                if (readFull(c, buffer, sizeof buffer)) {
                    char answer[8] = {static_cast<char>(0xac)};
                    writeFull(c, answer, sizeof answer);
                }
                ::close(c);
            } else {
                // A long-lived peer holds its connection for a whole block, so serving it on the
                // accepting thread would keep other connections waiting.
                std::thread(serveConnection, c).detach();
            }
        }
    }).detach();
    return *s;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int rawConnect(const RawServer& s) {
    int fd = ::socket(s.bPipe ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!s.bPipe) {
        // Lets small messages leave at once instead of waiting for earlier ones to be
        // acknowledged.
        int nOne = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.address), s.nAddressLength) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fills all 16 bytes: byte 3 is 3, bytes 8 to 11 hold i in network byte order, and the rest are
// zero. For i = 258 those four bytes are 0, 0, 1, 2.
void message(char* p, int i) {
    std::memset(p, 0, 16);
    p[3] = 3;
    uint32_t nId = htonl(static_cast<uint32_t>(i));
    std::memcpy(p + 8, &nId, sizeof nId);
}

void rawPingPong(const RawServer& s, int i) {
    int fd = rawConnect(s);
    char buffer[16];
    message(buffer, i);
    if (fd >= 0 && writeFull(fd, buffer, 16)) {
        ::shutdown(fd, SHUT_WR);
        // The answer overwrites the start of the message, which is no longer needed once it has
        // been sent.
        readFull(fd, buffer, 8);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// n messages on one connection with kWindow unanswered at most.
void rawLongLived(const RawServer& s, int n) {
    int fd = rawConnect(s);
    if (fd < 0) {
        return;
    }
    char buffer[16];
    int nOutstanding = 0;
    for (int i = 0; i < n; ++i) {
        message(buffer, i);
        writeFull(fd, buffer, 16);
        // The first 63 messages go out without a read; from the 64th on, each send is followed by
        // one answer, so the count moves between 63 and 64. A block of 20000 leaves 63 answers for
        // the loop below.
        if (++nOutstanding == kWindow) {
            readFull(fd, buffer, 8);
            --nOutstanding;
        }
    }
    for (; nOutstanding > 0; --nOutstanding) {
        readFull(fd, buffer, 8);
    }
    ::close(fd);
}

double seconds(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs kvnet and the floor in alternating blocks; sets rate (kvnet) and b_rate (floor).
void alternate(benchmark::State& state, int nPerBlock, const std::function<void()>& kvnet,
               const std::function<void()>& floor) {
    double nKvnet = 0, nFloor = 0;
    int nBlocks = 0;
    for (auto _ : state) {
        // Rounds 0 and 3 belong to the library, 1 and 2 to the floor. A machine that slows down
        // steadily thus costs both sides about the same.
        for (int nRound = 0; nRound < 4; ++nRound) {
            if (nRound == 0 || nRound == 3) {
                nKvnet += seconds(kvnet);
                // Only the library's blocks are counted, but the floor runs just as many. One
                // iteration gives 2 blocks each, so 500 per block means 1000 divided by each
                // side's seconds.
                ++nBlocks;
            } else {
                nFloor += seconds(floor);
            }
        }
    }
    state.counters["rate"] = nPerBlock * nBlocks / nKvnet;
    state.counters["b_rate"] = nPerBlock * nBlocks / nFloor;
}

void confirmed(benchmark::State& state, const std::string& sTransport) {
    auto spProxy = proxy(sTransport, KovaNet::KovaProxyDependent::DeliveryConfirmed);
    RawServer& s = rawServer(sTransport, true);
    bool bConfirmed = true;
    alternate(
        state, kConfirmedBlock,
        [&] {
            for (int i = 0; i < kConfirmedBlock; ++i) {
                spProxy->remoteNotify(KovaSupport::KovaNotification(i));
            }
            // The confirmation is read once per block, after its last notification, and the "and"
            // keeps an earlier failure from being hidden by a later success.
            bConfirmed = bConfirmed &&
                         spProxy->getLastConfirmation() == KovaNet::KovaProxyDependent::Confirmed;
        },
        [&] {
            for (int i = 0; i < kConfirmedBlock; ++i) {
                rawPingPong(s, i);
            }
        });
    state.counters["confirmed"] = bConfirmed ? 1 : 0;
}

void kept(benchmark::State& state, const std::string& sTransport) {
    auto spProxy = proxy(sTransport, KovaNet::KovaProxyDependent::DeliveryKept);
    RawServer& s = rawServer(sTransport, false);
    alternate(
        state, kKeptBlock,
        [&] {
            for (int i = 0; i < kKeptBlock; ++i) {
                spProxy->remoteNotify(KovaSupport::KovaNotification(i));
            }
            // The flush lies inside the timed block, as the reading of the last answers does in
            // rawLongLived(), so both sides pay for finishing what they sent.
            spProxy->flush();
        },
        [&] { rawLongLived(s, kKeptBlock); });
    state.counters["confirmed"] =
        spProxy->getLastConfirmation() == KovaNet::KovaProxyDependent::Confirmed ? 1 : 0;
}

// kSenders threads, each with its own proxy, all on the address's one kept connection.
void keptShared(benchmark::State& state, const std::string& sTransport) {
    std::vector<KovaSmartPointer<KovaNet::KovaProxyDependent>> proxies;
    for (int t = 0; t < kSenders; ++t) {
        proxies.push_back(proxy(sTransport, KovaNet::KovaProxyDependent::DeliveryKept));
    }
    double nSeconds = 0;
    long nSent = 0;
    for (auto _ : state) {
        // Starting and joining the threads is part of the time, and so is each sender's own flush.
        nSeconds += seconds([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kSenders; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kKeptBlock / kSenders; ++i) {
                        proxies[t]->remoteNotify(KovaSupport::KovaNotification(i));
                    }
                    proxies[t]->flush();
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
        });
        // Repeats the integer division of the loop, so it counts what was really sent: 20000 / 8 *
        // 8 is 20000, while 3 senders would give 19998.
        nSent += kKeptBlock / kSenders * kSenders;
    }
    state.counters["rate"] = static_cast<double>(nSent) / nSeconds;
}

void registerAll() {
    for (const char* pszTransport : {"pipe", "socket"}) {
        std::string s = pszTransport;
        auto add = [](const std::string& sName, void (*f)(benchmark::State&, const std::string&),
                      const std::string& sTransport) {
            // The closure copies the transport string, because the benchmark runs long after this
            // loop has ended. Real time is used since much of the work happens on other threads
            // than the benchmark's own.
            benchmark::RegisterBenchmark(
                sName.c_str(), [f, sTransport](benchmark::State& st) { f(st, sTransport); })
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        };
        add(s + "/confirmed+pingpong", confirmed, s);
        add(s + "/kept+longlived", kept, s);
        add(s + "/kept-8-senders", keptShared, s);
    }
}

void printSummary(const kvbench::SummaryReporter& r) {
    std::fflush(stdout);
    std::printf("\n#summary\n");
    std::printf("confirmed and kept notifications (median of the repetitions); ratios to the raw "
                "floor of the same run\n");
    std::printf("  %-26s %12s %12s %8s %6s %8s\n", "", "rate/s", "floor/s", "ratio", "goal",
                "result");
    for (const char* pszTransport : {"pipe", "socket"}) {
        std::string s = pszTransport;
        struct Row {
            const char* pszName;
            double nGoal;
        };
        for (Row row : {Row{"confirmed+pingpong", 0.9}, Row{"kept+longlived", 0.8}}) {
            std::string sName = s + "/" + row.pszName;
            // The name has to match the one given in registerAll(). A benchmark that was filtered
            // out yields -1 and its row is skipped.
            double nRate = r.counter(sName, "rate");
            double nFloor = r.counter(sName, "b_rate");
            bool bConfirmed = r.counter(sName, "confirmed") > 0;
            if (nRate < 0) {
                continue;
            }
            // The verdict uses the unrounded figures, so a ratio of 0.896 prints as 0.90 and still
            // misses a goal of 0.9.
            std::printf("  %-26s %12.0f %12.0f %8.2f %6.1f %8s%s\n", sName.c_str(), nRate, nFloor,
                        nRate / nFloor, row.nGoal, nRate >= row.nGoal * nFloor ? "met" : "MISSED",
                        bConfirmed ? "" : " (the sink did not answer)");
        }
        double nShared = r.counter(s + "/kept-8-senders", "rate");
        if (nShared >= 0) {
            std::printf("  %-26s %12.0f   (beside D-Bus long-lived, 8 notifiers, in the "
                        "notification benchmark)\n",
                        (s + "/kept-8-senders").c_str(), nShared);
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // The directory and the variable must be in place before the first benchmark, as sinks and raw
    // servers are created only when one asks for them.
    g_sPipeDir = kvbench::makeTempDir("kvbench-confirm");
    setenv("KVNET_PIPE_DIR", g_sPipeDir.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll();
    kvbench::SummaryReporter reporter;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "kvnet_confirm_bench: %s (%d)\n", e.getText().c_str(), e.getCode());
        return 1;
    }
    benchmark::Shutdown();
    printSummary(reporter);
    // _Exit does not flush stdio buffers, so without this the summary could be lost when the
    // output goes to a pipe or a file.
    std::fflush(stdout);
    // The sinks and the raw servers run on threads of their own until the process ends.
    std::_Exit(0);
}
