// Notifications end to end: remoteNotify until the callback's event is set, one at a time (p50
// and p99 latency) and from 8 concurrent notifiers (rate and, over UDP, loss), for each
// transport. Beside them in the same run: a floor made of raw system calls with the same
// pattern (connect, write 8 + 8 bytes, close; accept, read 8 + 8, close; or one datagram from a
// new socket), and ZeroMQ and nng push/pull when installed, each with a new socket per message
// and on one long-lived socket.
//
// "--memory=<pipe|socket|udp>" sends 100,000 notifications one at a time through a sink and
// prints the sink thread's allocations per notification and the peak resident memory.
// "--held" measures how far the resident memory grows under 400 half-open framed connections
// that announce 16 MiB each, against the held-bytes cap of 64 MiB.
#include "BenchSupport.hpp"

#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef KVBENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#ifdef KVBENCH_HAVE_DBUS
#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#endif
#ifdef KVBENCH_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#endif

using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;
using Clock = std::chrono::steady_clock;

// Allocations counted on threads that asked for it (the sink thread, once it has run a
// callback).
namespace {

using kvbench::readFull;
// The flag is per thread, so only a thread that has run doCallback() adds to the counter; the
// notifying threads' allocations stay out. memoryMode() reads the counter before and after its
// run.
thread_local bool t_bCountAllocations = false;
std::atomic<long> g_nAllocations{0};
} // namespace

// Replaces the global operator for the whole program, and the default array form ends up here too.
// The count is one thread-local test when off, so the benchmarks pay little for it.
void* operator new(std::size_t nSize) {
    if (t_bCountAllocations) {
        g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like a failure here, while new must give a valid
    // pointer even for size zero.
    void* p = std::malloc(nSize ? nSize : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

// Memory from the operator above comes from malloc, so both forms of delete have to give it back
// with free; the sized form exists because compilers may call it directly.
void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kSingle = 2000;
constexpr int kNotifiers = 8;
// With 8 notifiers this makes 8000 notifications in one burst.
constexpr int kPerNotifier = 1000;
// The two peer counts are used only by the ZeroMQ, nng and D-Bus targets, so a build without these
// libraries would otherwise warn about them.
[[maybe_unused]] constexpr int kPeerSingle = 500;
[[maybe_unused]] constexpr int kPeerPerNotifier = 250;
// How long a receiver may stay silent before the rest of a run counts as lost.
constexpr auto kQuietLimit = std::chrono::milliseconds(3000);

// Arrivals, counted by whichever receiver runs.
class Arrivals {
public:
    // The count changes under the mutex and every waiter is woken, so waitFor() cannot miss an
    // arrival between its test and its wait.
    void arrive() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_n;
        m_cond.notify_all();
    }
    long count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_n;
    }
    // Waits until n have arrived or none came for the quiet limit; returns the count.
    long waitFor(long n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        long nSeen = m_n;
        while (m_n < n) {
            // The wait is for any change since the last look, not for n itself, so each arrival
            // starts the quiet limit afresh. A long burst may take far more than 3 seconds as long
            // as arrivals keep coming; only a silent stretch ends it early.
            if (!m_cond.wait_for(lock, kQuietLimit, [&] { return m_n != nSeen; })) {
                break;
            }
            nSeen = m_n;
        }
        return m_n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    long m_n = 0;
};

// One way of sending a notification to a receiver; each thread gets its own sender.
struct Target {
    // The outer call makes what a sender keeps, such as a proxy or a long-lived socket; the inner
    // function sends notification number i. Calling the outer one ahead of the timing keeps that
    // setup out of the figures.
    std::function<std::function<void(int)>()> makeSender;
    // Not owned. It points into a receiver held in a static variable, so it stays valid for all
    // the runs that use the target.
    Arrivals* pArrivals;
    // Fewer for the slow peers, so a run stays short; the figures are per notification.
    int nSingle = kSingle;
    int nPerNotifier = kPerNotifier;
};

struct Figures {
    double nP50Us = 0, nP99Us = 0, nRate = 0, nLoss = 0;
};

// Sends one notification and waits for it; the latency in microseconds, or -1 when it was lost.
double notifyOnce(Target& target, const std::function<void(int)>& send, int i) {
    // The count is taken before the send, because the arrival may be counted on the receiver's
    // thread before send returns.
    long nBefore = target.pArrivals->count();
    auto t0 = Clock::now();
    send(i);
    // A lost notification is noticed only after the quiet limit, so each one adds about 3 seconds
    // to the run, though not to the latencies.
    if (target.pArrivals->waitFor(nBefore + 1) <= nBefore) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void setLatencyCounters(benchmark::State& state, const std::string& sPrefix,
                        std::vector<double>& latencies, long nLost) {
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // Both are picked by index from the sorted values: with 2000 latencies, p50 is element
        // 1000 and p99 is element 1980. With no latencies the counters are not set, and the
        // summary then reads them as -1.
        state.counters[sPrefix + "p50_us"] = latencies[latencies.size() / 2];
        state.counters[sPrefix + "p99_us"] = latencies[latencies.size() * 99 / 100];
    }
    state.counters[sPrefix + "lost"] = static_cast<double>(nLost);
}

// One at a time. With a second target the two alternate notification by notification, so a
// disturbance of the machine falls on both alike; its counters carry the prefix "b_".
void measureSingle(benchmark::State& state, Target& target, Target* pOther) {
    // One sender per side serves the whole run, so a long-lived connection is opened once, before
    // the first latency is taken.
    auto send = target.makeSender();
    std::function<void(int)> sendOther = pOther ? pOther->makeSender() : nullptr;
    std::vector<double> latencies, latenciesOther;
    long nLost = 0, nLostOther = 0;
    for (auto _ : state) {
        for (int i = 0; i < target.nSingle; ++i) {
            double n = notifyOnce(target, send, i);
            if (n < 0) {
                ++nLost;
            } else {
                latencies.push_back(n);
            }
            if (pOther) {
                n = notifyOnce(*pOther, sendOther, i);
                if (n < 0) {
                    ++nLostOther;
                } else {
                    latenciesOther.push_back(n);
                }
            }
        }
    }
    setLatencyCounters(state, "", latencies, nLost);
    if (pOther) {
        setLatencyCounters(state, "b_", latenciesOther, nLostOther);
    }
}

// Rate and loss of kNotifiers threads sending at once.
void burst(Target& target, std::vector<std::function<void(int)>>& senders, double& nSeconds,
           long& nGot) {
    // Like notifyOnce(), this works from the difference in arrivals, since the counter goes on
    // from earlier bursts and other benchmarks of the same target.
    long nBefore = target.pArrivals->count();
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    const int nNotifiers = static_cast<int>(senders.size());
    for (int t = 0; t < nNotifiers; ++t) {
        threads.emplace_back([&senders, &target, t] {
            for (int i = 0; i < target.nPerNotifier; ++i) {
                senders[t](i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    long nSent = static_cast<long>(nNotifiers) * target.nPerNotifier;
    // Waiting starts after all senders are done. When some notifications are lost, the quiet limit
    // passes inside the measured time, so a loss lowers the rate as well.
    long nArrived = target.pArrivals->waitFor(nBefore + nSent) - nBefore;
    nSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    nGot += nArrived;
}

// With a second target, bursts of the two alternate (A B B A), so both see the same machine.
void measureConcurrent(benchmark::State& state, Target& target, Target* pOther,
                       int nNotifiers = kNotifiers) {
    // Each thread of a burst gets a sender of its own, made here and used again in all bursts, so
    // no sender is shared between two threads at once.
    std::vector<std::function<void(int)>> senders, sendersOther;
    for (int i = 0; i < nNotifiers; ++i) {
        senders.push_back(target.makeSender());
        if (pOther) {
            sendersOther.push_back(pOther->makeSender());
        }
    }
    double nSeconds = 0, nSecondsOther = 0;
    long nGot = 0, nGotOther = 0;
    int nBursts = 0;
    for (auto _ : state) {
        for (int nRound = 0; nRound < (pOther ? 4 : 1); ++nRound) {
            // With a floor, rounds 0 and 3 go to the target and 1 and 2 to the floor; without one
            // there is a single burst per iteration.
            if (!pOther || nRound == 0 || nRound == 3) {
                burst(target, senders, nSeconds, nGot);
                ++nBursts;
            } else {
                burst(*pOther, sendersOther, nSecondsOther, nGotOther);
            }
        }
    }
    // The other side runs as many bursts as are counted here, so one count serves both. Two bursts
    // of 8 times 1000 send 16000; if 15840 arrive, the loss is 1 percent. The rate counts
    // arrivals, not sends.
    double nSent = static_cast<double>(nNotifiers) * target.nPerNotifier * nBursts;
    state.counters["rate"] = static_cast<double>(nGot) / nSeconds;
    state.counters["loss_pct"] = 100.0 * (nSent - static_cast<double>(nGot)) / nSent;
    if (pOther) {
        double nSentOther = static_cast<double>(nNotifiers) * pOther->nPerNotifier * nBursts;
        state.counters["b_rate"] = static_cast<double>(nGotOther) / nSecondsOther;
        state.counters["b_loss_pct"] =
            100.0 * (nSentOther - static_cast<double>(nGotOther)) / nSentOther;
    }
}

// ---- the library ----

class CountingCallback : public KovaNet::KovaNotificationCallback {
public:
    CountingCallback(int nId, Arrivals& arrivals)
        : KovaNotificationCallback(nId), m_arrivals(arrivals) {}

protected:
    void doCallback(KovaSmartPointer<KovaNet::KovaConnection>& spConnection) override {
        benchmark::DoNotOptimize(spConnection->receiveLong());
        // Set on whichever thread runs the callback, and before the arrival is announced, so a
        // caller that has seen the first arrival knows the counting is on.
        t_bCountAllocations = true;
        m_arrivals.arrive();
    }

private:
    // Must outlive the callback; KvnetTarget keeps the counter and the sink together for that
    // reason.
    Arrivals& m_arrivals;
};

struct KvnetTarget {
    // Declared before the sink, so it is destroyed after it, and callbacks can still count while
    // the sink is being taken down.
    Arrivals arrivals;
    std::unique_ptr<KovaNet::KovaLibraryCallbackSink> pSink;
    KovaString sAddress;
    int nId = 0;
};

// Where raw servers, the peer libraries and connectTo() look for socket files. main sets it first,
// and the --sink (for pipe) and --send modes replace it with a directory that both processes know.
std::string g_sPipeDir;

// Creates one sink per transport on first use. Later runs and repetitions get the same sink, so
// the cost of starting it falls outside the measured loops.
KvnetTarget& kvnetTarget(const char* pszTransport) {
    static std::map<std::string, std::unique_ptr<KvnetTarget>> targets;
    auto& p = targets[pszTransport];
    if (!p) {
        p.reset(new KvnetTarget);
        // Has to come before the sink is constructed, since the transport is handed over through
        // this variable.
        setenv("PXINTF_CALLB_CONN_TYPE", pszTransport, 1);
        p->pSink.reset(new KovaNet::KovaLibraryCallbackSink("kvbench"));
        auto& container = p->pSink->getCallbackContainer();
        p->nId = container.getNewId();
        container.add(new CountingCallback(p->nId, p->arrivals));
        p->sAddress = p->pSink->getCallbackAddress();
    }
    return *p;
}

// Notifies the sink of k through the library's proxy dependent.
Target proxyTarget(KvnetTarget& k) {
    Target t;
    t.pArrivals = &k.arrivals;
    // Address and id are copied into the closure, so the senders need nothing from k except the
    // counter. Each call of makeSender builds a proxy of its own, which the returned function
    // keeps alive.
    KovaString sAddress = k.sAddress;
    int nId = k.nId;
    t.makeSender = [sAddress, nId]() -> std::function<void(int)> {
        KovaSmartPointer<KovaNet::KovaProxyDependent> spProxy =
            new KovaNet::KovaProxyDependent(sAddress, nId);
        return [spProxy](int i) { spProxy->remoteNotify(KovaSupport::KovaNotification(i)); };
    };
    return t;
}

Target kvnet(const char* pszTransport) {
    return proxyTarget(kvnetTarget(pszTransport));
}

// ---- a sink among idle and trickling peers ----

// A sink of its own with 200 idle connections and one that trickles a byte every 100 ms, open
// for the life of the program; its caps and deadline leave them all open.
constexpr int kIdlePeers = 200;

// Takes "pipe:<name>", where the name is a socket file in g_sPipeDir, or an address that ends in a
// port. Returns the descriptor for the caller to close or to leave open.
int connectTo(const KovaString& sAddress) {
    if (sAddress.rfind("pipe:", 0) == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", g_sPipeDir.c_str(),
                      sAddress.substr(5).c_str());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port =
        htons(static_cast<uint16_t>(std::atoi(sAddress.substr(sAddress.rfind(':') + 1).c_str())));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

KvnetTarget& crowdedTarget(const char* pszTransport) {
    static std::map<std::string, std::unique_ptr<KvnetTarget>> targets;
    auto& p = targets[pszTransport];
    if (!p) {
        p.reset(new KvnetTarget);
        setenv("PXINTF_CALLB_CONN_TYPE", pszTransport, 1);
        p->pSink.reset(new KovaNet::KovaLibraryCallbackSink("kvbench-crowded"));
        // The limits are raised before any peer connects. The 200 idle connections and the
        // trickler make 201, well below 1000.
        p->pSink->setMaxIncompleteConnections(1000, 1000);
        p->pSink->setReceiveTimeout(3600 * 1000);
        auto& container = p->pSink->getCallbackContainer();
        p->nId = container.getNewId();
        container.add(new CountingCallback(p->nId, p->arrivals));
        p->sAddress = p->pSink->getCallbackAddress();
        for (int i = 0; i < kIdlePeers; ++i) {
            connectTo(p->sAddress); // left open
        }
        int nTrickler = connectTo(p->sAddress);
        std::thread([nTrickler] {
            // The first eight bytes sent are zero and then "x" follows without end, one byte per
            // round, so this connection stays active but slow.
            const char head[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (std::size_t i = 0;; ++i) {
                ::send(nTrickler, i < 8 ? head + i : "x", 1, MSG_NOSIGNAL);
                ::poll(nullptr, 0, 100); // the trickler's pace
            }
        }).detach();
    }
    return *p;
}

Target crowded(const char* pszTransport) {
    return proxyTarget(crowdedTarget(pszTransport));
}

// ---- the floor: raw system calls ----

struct RawServer {
    Arrivals arrivals;
    int fd = -1;
    // Used for TCP and UDP, in host byte order; the pipe server uses pipeAddress instead. raw()
    // looks at the transport name to choose between them.
    int nPort = 0;
    sockaddr_un pipeAddress{};
    std::thread thread;
};

RawServer& rawServer(const std::string& sTransport) {
    static std::map<std::string, std::unique_ptr<RawServer>> servers;
    auto& p = servers[sTransport];
    if (p) {
        return *p;
    }
    p.reset(new RawServer);
    RawServer* s = p.get();
    if (sTransport == "pipe") {
        s->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        s->pipeAddress.sun_family = AF_UNIX;
        // The file name "raw" is also what sinkMode() announces as "pipe:raw" and connectTo()
        // turns back into this path, so the three must agree.
        std::snprintf(s->pipeAddress.sun_path, sizeof s->pipeAddress.sun_path, "%s/raw",
                      g_sPipeDir.c_str());
        ::bind(s->fd, reinterpret_cast<sockaddr*>(&s->pipeAddress), sizeof s->pipeAddress);
        ::listen(s->fd, SOMAXCONN);
    } else {
        bool bUdp = sTransport == "udp";
        s->fd = ::socket(AF_INET, (bUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (bUdp) {
            // Asks for a 4 MiB receive queue, so that a burst from 8 senders can wait for the
            // single receiving thread. The kernel may grant less.
            int nQueue = 4 * 1024 * 1024;
            ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &nQueue, sizeof nQueue);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The address was bound with port zero, so the chosen port has to be read back before any
        // sender can be told about it.
        socklen_t nLen = sizeof address;
        ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&address), &nLen);
        s->nPort = ntohs(address.sin_port);
        if (!bUdp) {
            ::listen(s->fd, SOMAXCONN);
        }
    }
    bool bUdp = sTransport == "udp";
    // Runs for the life of the program, like the sinks.
    s->thread = std::thread([s, bUdp] {
        char buffer[16];
        for (;;) {
            if (bUdp) {
                // One datagram carries a whole notification, so each one received counts as an
                // arrival, with no reassembly.
                if (::recv(s->fd, buffer, sizeof buffer, 0) > 0) {
                    s->arrivals.arrive();
                }
                continue;
            }
            int c = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            // Reads the message in two parts of 8 bytes, matching the two writes in raw(). A
            // connection that ends early is closed without being counted, and shows up as a loss.
            bool bOk = readFull(c, buffer, 8) && readFull(c, buffer + 8, 8);
            ::close(c);
            if (bOk) {
                s->arrivals.arrive();
            }
        }
    });
    s->thread.detach();
    return *s;
}

Target raw(const std::string& sTransport) {
    RawServer& s = rawServer(sTransport);
    Target t;
    t.pArrivals = &s.arrivals;
    RawServer* ps = &s;
    t.makeSender = [ps, sTransport]() -> std::function<void(int)> {
        return [ps, sTransport](int i) {
            // Builds the same 16 bytes for each transport: a 3 in the fourth byte and i in network
            // byte order at offset 8. UDP sends them as one datagram, the stream transports as two
            // writes.
            char message[16] = {0, 0, 0, 3, 0, 0, 0, 0};
            uint32_t nId = htonl(static_cast<uint32_t>(i));
            std::memcpy(message + 8, &nId, sizeof nId);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(ps->nPort));
            if (sTransport == "udp") {
                int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&address),
                         sizeof address);
                ::close(fd);
                return;
            }
            int fd;
            int rc;
            if (sTransport == "pipe") {
                fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ps->pipeAddress),
                               sizeof ps->pipeAddress);
            } else {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Without this, the second 8-byte write could be held back until the first is
                // acknowledged, and the floor would measure that delay instead of the system
                // calls.
                int nOne = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            // After a failed connect nothing is sent, so the receiver's count does not move and
            // the notification is reported as lost.
            if (rc == 0) {
                ::send(fd, message, 8, MSG_NOSIGNAL);
                ::send(fd, message + 8, 8, MSG_NOSIGNAL);
            }
            ::close(fd);
        };
    };
    return t;
}

// ---- ZeroMQ and nng ----

#if defined(KVBENCH_HAVE_ZMQ) || defined(KVBENCH_HAVE_NNG)
// Where a peer library's receiver listens: a socket file, or a port the system chooses.
std::string peerEndpoint(const char* pszLibrary, const std::string& sTransport) {
    if (sTransport == "pipe") {
        return std::string("ipc://") + g_sPipeDir + "/" + pszLibrary;
    }
    // The two libraries spell "any free port" differently: ZeroMQ takes an asterisk, nng a zero.
    // The receivers then ask the library which port was chosen.
    return std::string(pszLibrary) == "zmq" ? "tcp://127.0.0.1:*" : "tcp://127.0.0.1:0";
}

// A send that cannot go out within this time is given up, so a run cannot hang.
constexpr int kPeerSendTimeoutMs = 2000;
#endif

#ifdef KVBENCH_HAVE_ZMQ
struct ZmqReceiver {
    Arrivals arrivals;
    // The receiver's context also creates the sockets of all senders in zmq(), so it has to live
    // as long as they do.
    void* pContext = nullptr;
    std::string sEndpoint;
};

ZmqReceiver& zmqReceiver(const std::string& sTransport) {
    static std::map<std::string, std::unique_ptr<ZmqReceiver>> receivers;
    auto& p = receivers[sTransport];
    if (!p) {
        p.reset(new ZmqReceiver);
        p->pContext = zmq_ctx_new();
        void* pPull = zmq_socket(p->pContext, ZMQ_PULL);
        zmq_bind(pPull, peerEndpoint("zmq", sTransport).c_str());
        // The port the system chose.
        char szEndpoint[256] = {};
        size_t nSize = sizeof szEndpoint;
        // For TCP this replaces the asterisk with the real port, which the senders need in order
        // to connect.
        zmq_getsockopt(pPull, ZMQ_LAST_ENDPOINT, szEndpoint, &nSize);
        p->sEndpoint = szEndpoint;
        ZmqReceiver* r = p.get();
        // A ZeroMQ socket may be used by only one thread at a time. It is set up here and handed
        // to this thread, and nothing else touches it afterwards.
        std::thread([r, pPull] {
            char buffer[16];
            for (;;) {
                if (zmq_recv(pPull, buffer, sizeof buffer, 0) >= 0) {
                    r->arrivals.arrive();
                }
            }
        }).detach();
    }
    return *p;
}

Target zmq(const std::string& sTransport, bool bLongLived) {
    ZmqReceiver& r = zmqReceiver(sTransport);
    Target t;
    t.pArrivals = &r.arrivals;
    t.nSingle = kPeerSingle;
    t.nPerNotifier = kPeerPerNotifier;
    ZmqReceiver* pr = &r;
    t.makeSender = [pr, bLongLived]() -> std::function<void(int)> {
        char message[16] = {0, 0, 0, 3};
        if (bLongLived) {
            // Each sender has its own socket, as ZeroMQ sockets must not be shared between
            // threads. It stays open until the process ends.
            void* pPush = zmq_socket(pr->pContext, ZMQ_PUSH);
            zmq_setsockopt(pPush, ZMQ_SNDTIMEO, &kPeerSendTimeoutMs, sizeof kPeerSendTimeoutMs);
            zmq_connect(pPush, pr->sEndpoint.c_str());
            return [pPush, message](int) { zmq_send(pPush, message, sizeof message, 0); };
        }
        return [pr, message](int) {
            void* pPush = zmq_socket(pr->pContext, ZMQ_PUSH);
            zmq_setsockopt(pPush, ZMQ_SNDTIMEO, &kPeerSendTimeoutMs, sizeof kPeerSendTimeoutMs);
            zmq_connect(pPush, pr->sEndpoint.c_str());
            zmq_send(pPush, message, sizeof message, 0);
            // The default linger delivers the queued message after the close.
            zmq_close(pPush);
        };
    };
    return t;
}
#endif

#ifdef KVBENCH_HAVE_NNG
struct NngReceiver {
    Arrivals arrivals;
    std::string sEndpoint;
};

NngReceiver& nngReceiver(const std::string& sTransport) {
    static std::map<std::string, std::unique_ptr<NngReceiver>> receivers;
    auto& p = receivers[sTransport];
    if (!p) {
        p.reset(new NngReceiver);
        nng_socket pull;
        nng_pull0_open(&pull);
        nng_listener listener;
        nng_listen(pull, peerEndpoint("nng", sTransport).c_str(), &listener, 0);
        // For a socket file the listening address is also the one to dial. For TCP it still says
        // port 0 and is replaced below by the port that was bound.
        p->sEndpoint = peerEndpoint("nng", sTransport);
        int nPort = 0;
        if (sTransport != "pipe" &&
            nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &nPort) == 0) {
            p->sEndpoint = "tcp://127.0.0.1:" + std::to_string(nPort);
        }
        NngReceiver* r = p.get();
        std::thread([r, pull] {
            char buffer[16];
            for (;;) {
                // Set again in each pass, because nng_recv takes the buffer's size through this
                // variable and overwrites it with the size of the message.
                size_t nSize = sizeof buffer;
                if (nng_recv(pull, buffer, &nSize, 0) == 0) {
                    r->arrivals.arrive();
                }
            }
        }).detach();
    }
    return *p;
}

Target nng(const std::string& sTransport, bool bLongLived) {
    NngReceiver& r = nngReceiver(sTransport);
    Target t;
    t.pArrivals = &r.arrivals;
    t.nSingle = kPeerSingle;
    t.nPerNotifier = kPeerPerNotifier;
    NngReceiver* pr = &r;
    t.makeSender = [pr, bLongLived]() -> std::function<void(int)> {
        char message[16] = {0, 0, 0, 3};
        if (bLongLived) {
            auto pPush = std::make_shared<nng_socket>();
            nng_push0_open(pPush.get());
            nng_socket_set_ms(*pPush, NNG_OPT_SENDTIMEO, kPeerSendTimeoutMs);
            nng_dial(*pPush, pr->sEndpoint.c_str(), nullptr, 0);
            // The lambda is mutable because nng_send takes a pointer to non-const data, and a
            // captured array would otherwise be const.
            return [pPush, message](int) mutable { nng_send(*pPush, message, sizeof message, 0); };
        }
        return [pr, message](int) mutable {
            nng_socket push;
            nng_push0_open(&push);
            nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, kPeerSendTimeoutMs);
            // With flags of 0 the dial waits for the first connection attempt to finish, so the
            // cost of connecting is part of each notification in this form.
            nng_dial(push, pr->sEndpoint.c_str(), nullptr, 0);
            nng_send(push, message, sizeof message, 0);
            nng_close(push);
        };
    };
    return t;
}
#endif

#ifdef KVBENCH_HAVE_DBUS
// A private bus daemon on a socket in the benchmark's directory, ended when the program ends.
pid_t g_nBusDaemon = -1;

struct DbusReceiver {
    Arrivals arrivals;
    std::string sAddress;
};

DbusReceiver* dbusReceiver() {
    static std::unique_ptr<DbusReceiver> p;
    if (p) {
        return p.get();
    }
    // Must come before other libdbus calls, as the receiver thread and the notifiers use the
    // library at the same time.
    dbus_threads_init_default();
    std::string sPath = std::string(g_sPipeDir) + "/bus";
    std::string sListen = "--address=unix:path=" + sPath;
    pid_t nPid = fork();
    // The child silences its output and becomes the daemon. If that fails it leaves through _exit,
    // which skips the exit handlers and stdio buffers copied from the parent.
    if (nPid == 0) {
        int fdNull = ::open("/dev/null", O_WRONLY);
        ::dup2(fdNull, 1);
        ::dup2(fdNull, 2);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", sListen.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Kept so that main can end the daemon after the summary; the bus outlives all the runs that
    // use it.
    g_nBusDaemon = nPid;
    p.reset(new DbusReceiver);
    p->sAddress = "unix:path=" + sPath;
    DBusConnection* pConnection = nullptr;
    // The daemon needs a moment to listen; bounded at about five seconds.
    for (int i = 0; i < 500 && !pConnection; ++i) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other users of the same address in this process,
        // so the receiver and each sender really talk through the daemon.
        pConnection = dbus_connection_open_private(p->sAddress.c_str(), &error);
        dbus_error_free(&error);
        if (!pConnection) {
            ::poll(nullptr, 0, 10);
        }
    }
    if (!pConnection) {
        std::fprintf(stderr, "no private bus daemon\n");
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    // The bus requires a client to register before it may send or receive other messages.
    dbus_bus_register(pConnection, &error);
    // Because an error object is passed, the call waits for the daemon's reply, so the
    // subscription is in place before the first signal is sent.
    dbus_bus_add_match(pConnection, "type='signal',interface='org.kova.Bench'", &error);
    dbus_connection_flush(pConnection);
    dbus_error_free(&error);
    DbusReceiver* r = p.get();
    std::thread([r, pConnection] {
        while (dbus_connection_read_write(pConnection, -1)) {
            // Takes out all the queued messages before blocking on the socket again; one left
            // behind would wait there until more data came.
            while (DBusMessage* pMessage = dbus_connection_pop_message(pConnection)) {
                // The bus also sends signals of its own, such as the one that tells a client its
                // name, and these must not count as arrivals.
                if (dbus_message_is_signal(pMessage, "org.kova.Bench", "Notify")) {
                    r->arrivals.arrive();
                }
                dbus_message_unref(pMessage);
            }
        }
    }).detach();
    return r;
}

void dbusSignal(DBusConnection* pConnection, int i) {
    DBusMessage* pMessage = dbus_message_new_signal("/org/kova/Bench", "org.kova.Bench", "Notify");
    // Two 64-bit integers make 16 bytes of content, the same amount as the other senders carry.
    dbus_int64_t nHandle = 3;
    dbus_int64_t nId = i;
    dbus_message_append_args(pMessage, DBUS_TYPE_INT64, &nHandle, DBUS_TYPE_INT64, &nId,
                             DBUS_TYPE_INVALID);
    dbus_connection_send(pConnection, pMessage, nullptr);
    // Blocks until the outgoing queue has been written, so the signal has left before the sender
    // closes its connection or goes on to the next one.
    dbus_connection_flush(pConnection);
    dbus_message_unref(pMessage);
}

DBusConnection* dbusConnect(const std::string& sAddress) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* pConnection = dbus_connection_open_private(sAddress.c_str(), &error);
    if (pConnection) {
        dbus_bus_register(pConnection, &error);
    }
    dbus_error_free(&error);
    return pConnection;
}

Target dbus(bool bLongLived) {
    DbusReceiver* r = dbusReceiver();
    Target t;
    // Stands in when there is no bus: its count stays at zero, so notifications to this target
    // come out as lost.
    static Arrivals none;
    t.pArrivals = r ? &r->arrivals : &none;
    t.nSingle = kPeerSingle;
    t.nPerNotifier = kPeerPerNotifier;
    std::string sAddress = r ? r->sAddress : std::string();
    t.makeSender = [sAddress, bLongLived]() -> std::function<void(int)> {
        if (bLongLived) {
            DBusConnection* pConnection = dbusConnect(sAddress);
            return [pConnection](int i) {
                if (pConnection) {
                    dbusSignal(pConnection, i);
                }
            };
        }
        return [sAddress](int i) {
            DBusConnection* pConnection = dbusConnect(sAddress);
            if (pConnection) {
                dbusSignal(pConnection, i);
                // A private connection has to be closed explicitly before its last reference is
                // dropped; libdbus does not do this by itself.
                dbus_connection_close(pConnection);
                dbus_connection_unref(pConnection);
            }
        };
    };
    return t;
}
#endif

// Registers the single and concurrent runs of a target, and with a second one (the floor) the
// alternating runs of both.
void registerTarget(const std::string& sName, std::function<Target()> make,
                    std::function<Target()> makeOther = nullptr) {
    // Puts off building a target until a benchmark first needs it, so one that is filtered out
    // starts no sink or server. The shared pointer lets the single and concurrent runs and their
    // repetitions use the same target.
    auto cache = [](std::function<Target()> f) -> std::function<Target*()> {
        if (!f) {
            // Without a floor the getter yields null, which measureSingle() and
            // measureConcurrent() take as a request to run the target alone.
            return [] { return static_cast<Target*>(nullptr); };
        }
        auto p = std::make_shared<std::unique_ptr<Target>>();
        return [p, f]() {
            if (!*p) {
                p->reset(new Target(f()));
            }
            return p->get();
        };
    };
    auto get = cache(make);
    auto getOther = cache(makeOther);
    benchmark::RegisterBenchmark(
        (sName + "/single").c_str(),
        [get, getOther](benchmark::State& state) { measureSingle(state, *get(), getOther()); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (sName + "/concurrent").c_str(),
        [get, getOther](benchmark::State& state) { measureConcurrent(state, *get(), getOther()); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // The run with one notifier exists only for pairs, since just the second table of the summary
    // uses it, to compare library and floor without contention.
    if (makeOther) {
        benchmark::RegisterBenchmark((sName + "/concurrent1").c_str(),
                                     [get, getOther](benchmark::State& state) {
                                         measureConcurrent(state, *get(), getOther(), 1);
                                     })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

const char* const kTransports[] = {"pipe", "socket", "udp"};

void registerAll() {
    for (const char* pszTransport : kTransports) {
        std::string s = pszTransport;
        // The raw server calls the stream transport "tcp" where the library calls it "socket";
        // sinkMode() makes the same translation.
        std::string sRaw = s == "socket" ? "tcp" : s;
        registerTarget(
            s + "/kvnet+raw", [pszTransport] { return kvnet(pszTransport); },
            [sRaw] { return raw(sRaw); });
        // The targets below depend on connections or on the endpoints of the peer libraries, which
        // cover only socket files and TCP.
        if (s == "udp") {
            continue;
        }
        registerTarget(s + "/kvnet-crowded", [pszTransport] { return crowded(pszTransport); });
#ifdef KVBENCH_HAVE_DBUS
        // The private daemon listens on a socket file only, so D-Bus is compared with the pipe
        // transport alone.
        if (s == "pipe") {
            registerTarget(s + "/dbus-new", [] { return dbus(false); });
            registerTarget(s + "/dbus-long", [] { return dbus(true); });
        }
#endif
#ifdef KVBENCH_HAVE_ZMQ
        registerTarget(s + "/zmq-new", [s] { return zmq(s, false); });
        registerTarget(s + "/zmq-long", [s] { return zmq(s, true); });
#endif
#ifdef KVBENCH_HAVE_NNG
        registerTarget(s + "/nng-new", [s] { return nng(s, false); });
        registerTarget(s + "/nng-long", [s] { return nng(s, true); });
#endif
    }
}

void printSummary(const kvbench::SummaryReporter& r) {
    std::fflush(stdout);
    // bench/run takes the lines after this marker for its summary.
    std::printf("\n#summary\n");
    std::printf("notifications end to end (median of the repetitions); ratios to the raw floor of "
                "the same transport (kvnet and the floor alternate within one run)\n");
    std::printf("  %-18s %9s %9s %9s %11s %8s %9s %8s\n", "", "p50 us", "p99 us", "p50/raw",
                "rate/s (8)", "loss %", "rate/raw", "goal");
    for (const char* pszTransport : kTransports) {
        std::string s = pszTransport;
        std::string sPair = s + "/kvnet+raw";
        double nRawP50 = r.counter(sPair + "/single", "b_p50_us");
        double nRawRate = r.counter(sPair + "/concurrent", "b_rate");
        double nRawLoss = r.counter(sPair + "/concurrent", "b_loss_pct");
        for (const char* pszImpl : {"kvnet", "raw", "dbus-new", "dbus-long", "zmq-new", "zmq-long",
                                    "nng-new", "nng-long"}) {
            std::string sImpl = pszImpl;
            // The library and the floor come from the same benchmark and differ only in the
            // counter prefix; the other implementations have benchmarks of their own.
            std::string sName = sImpl == "kvnet" || sImpl == "raw" ? sPair : s + "/" + sImpl;
            std::string sPrefix = sImpl == "raw" ? "b_" : "";
            double nP50 = r.counter(sName + "/single", sPrefix + "p50_us");
            // Negative when the benchmark did not run, the library was not built in, or no
            // notification arrived; in each case there is no row.
            if (nP50 < 0) {
                continue;
            }
            double nP99 = r.counter(sName + "/single", sPrefix + "p99_us");
            double nRate = r.counter(sName + "/concurrent", sPrefix + "rate");
            double nLoss = r.counter(sName + "/concurrent", sPrefix + "loss_pct");
            const char* pszGoal = "";
            if (sImpl == "kvnet") {
                // With a floor of 50 us and 20000 per second, the library may take up to 60 us at
                // the median and must reach 18000 per second. Over UDP it also must not lose more
                // than the floor does.
                bool bMet = nP50 <= 1.2 * nRawP50 && nRate >= 0.9 * nRawRate;
                if (s == "udp") {
                    bMet = bMet && nLoss <= nRawLoss;
                }
                pszGoal = bMet ? "met" : "MISSED";
            }
            std::printf("  %-18s %9.1f %9.1f %9.2f %11.0f %8.2f %9.2f %8s\n",
                        (s + "/" + sImpl).c_str(), nP50, nP99, nP50 / nRawP50, nRate, nLoss,
                        nRate / nRawRate, pszGoal);
        }
    }

    std::printf("\nrates through the library beside the raw floor (both listen with SOMAXCONN)\n");
    std::printf("  %-10s %12s %12s %8s %12s %12s %8s %8s\n", "", "kvnet (1)", "raw (1)", "ratio",
                "kvnet (8)", "raw (8)", "ratio", "goal");
    for (const char* pszTransport : kTransports) {
        std::string sPair = std::string(pszTransport) + "/kvnet+raw";
        double n1 = r.counter(sPair + "/concurrent1", "rate");
        double nRaw1 = r.counter(sPair + "/concurrent1", "b_rate");
        double n8 = r.counter(sPair + "/concurrent", "rate");
        double nRaw8 = r.counter(sPair + "/concurrent", "b_rate");
        // The verdict needs both the run with one notifier and the run with 8, so a filter that
        // leaves out either one drops the row.
        if (n1 < 0 || n8 < 0) {
            continue;
        }
        bool bMet = n1 >= 0.9 * nRaw1 && n8 >= 0.9 * nRaw8;
        std::printf("  %-10s %12.0f %12.0f %8.2f %12.0f %12.0f %8.2f %8s\n", pszTransport, n1,
                    nRaw1, n1 / nRaw1, n8, nRaw8, n8 / nRaw8, bMet ? "met" : "MISSED");
    }

    std::printf("\na proper notification while %d idle connections and a trickler are open "
                "(p50/p99 us), beside the same sink load without them\n",
                kIdlePeers);
    std::printf("  %-10s %10s %10s %10s %10s %8s\n", "", "p50 alone", "p99 alone", "p50 crowd",
                "p99 crowd", "goal");
    for (const char* pszTransport : {"pipe", "socket"}) {
        std::string s = pszTransport;
        // The figures without the crowd come from the library's half of the pair, so that
        // benchmark has to run as well for the comparison to mean anything.
        double nP50 = r.counter(s + "/kvnet+raw/single", "p50_us");
        double nP99 = r.counter(s + "/kvnet+raw/single", "p99_us");
        double nCrowdP50 = r.counter(s + "/kvnet-crowded/single", "p50_us");
        double nCrowdP99 = r.counter(s + "/kvnet-crowded/single", "p99_us");
        if (nCrowdP50 < 0) {
            continue;
        }
        // p99 within 1.5 times, or 5 ms more, whichever is larger.
        bool bMet = nCrowdP99 <= std::max(1.5 * nP99, nP99 + 5000.0);
        // The fixed allowance matters for small figures: a p99 of 200 us alone allows 5200 us in
        // the crowd, while 20000 us allows 30000.
        std::printf("  %-10s %10.1f %10.1f %10.1f %10.1f %8s\n", pszTransport, nP50, nP99,
                    nCrowdP50, nCrowdP99, bMet ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

// ---- system calls of the sink process (bench/run counts them with strace -f -c) ----

// Runs a sink ("kvnet") or the floor ("raw") of a transport, writes its address to sFile and
// returns once n notifications have arrived; the notifier is another process (sendMode), so
// the traced process holds the sink alone. The main thread only naps, a few calls a second.
int sinkMode(const std::string& sKind, const char* pszTransport, long n, const std::string& sFile) {
    std::string sAddress;
    Arrivals* pArrivals = nullptr;
    if (sKind == "kvnet") {
        KvnetTarget& k = kvnetTarget(pszTransport);
        sAddress = k.sAddress;
        pArrivals = &k.arrivals;
    } else {
        // The floor is looked up under its own name for TCP, the same key as in the benchmarks.
        std::string sRaw = std::string(pszTransport) == "socket" ? "tcp" : pszTransport;
        RawServer& s = rawServer(sRaw);
        sAddress = sRaw == "pipe" ? std::string("pipe:raw")
                                  : std::string("socket:127.0.0.1:") + std::to_string(s.nPort);
        pArrivals = &s.arrivals;
    }
    // The address is written to a temporary file and then renamed. The rename happens in one step,
    // so sendMode(), which polls for the file, sees either no file or the complete line.
    FILE* pFile = std::fopen((sFile + ".tmp").c_str(), "w");
    std::fprintf(pFile, "%s\n", sAddress.c_str());
    std::fclose(pFile);
    std::rename((sFile + ".tmp").c_str(), sFile.c_str());
    // Gives up after 600 naps of 100 ms, about a minute, so a lost notification cannot hang the
    // traced run; the count printed below then falls short of n.
    for (int i = 0; i < 600 && pArrivals->count() < n; ++i) {
        ::poll(nullptr, 0, 100);
    }
    std::printf("%ld\n", pArrivals->count());
    std::fflush(stdout);
    std::_Exit(0);
}

// Sends n notifications of the base form, one connection each, to the address in sFile.
int sendMode(long n, const std::string& sFile) {
    std::string sAddress;
    // The sink's process may start later, so the file is looked for up to 300 times at 100 ms,
    // about 30 seconds, before the mode fails with 1.
    for (int i = 0; i < 300 && sAddress.empty(); ++i) {
        if (FILE* pFile = std::fopen(sFile.c_str(), "r")) {
            char sz[256] = {};
            if (std::fgets(sz, sizeof sz, pFile)) {
                sAddress = sz;
                // Cuts the newline that sinkMode() wrote. A line of nothing but a newline becomes
                // empty, and the search goes on.
                sAddress.erase(sAddress.find_last_not_of("\n") + 1);
            }
            std::fclose(pFile);
        }
        if (sAddress.empty()) {
            ::poll(nullptr, 0, 100);
        }
    }
    if (sAddress.empty()) {
        return 1;
    }
    for (long i = 0; i < n; ++i) {
        // A new connection for each notification, so the sink's process pays for an accept and a
        // close every time.
        int fd = connectTo(sAddress);
        char message[16] = {0, 0, 0, 0, 0, 0, 0, 0};
        ::send(fd, message, sizeof message, MSG_NOSIGNAL);
        ::close(fd);
    }
    return 0;
}

int memoryMode(const char* pszTransport) {
    constexpr int kNotifications = 100 * 1000;
    Target t = kvnet(pszTransport);
    auto send = t.makeSender();
    rusage usage{};
    // Warm up, so the sink thread counts its allocations from here on.
    for (int i = 0; i < 100; ++i) {
        long nBefore = t.pArrivals->count();
        send(i);
        t.pArrivals->waitFor(nBefore + 1);
    }
    // ru_maxrss is a peak and does not fall, so the value taken after the warm-up shows how much
    // the 100,000 notifications added to it.
    getrusage(RUSAGE_SELF, &usage);
    long nRssBefore = usage.ru_maxrss;
    // Taken after the warm-up, so the first callbacks' allocations stay out of the average.
    long nAllocationsBefore = g_nAllocations.load();
    long nLost = 0;
    for (int i = 0; i < kNotifications; ++i) {
        long nBefore = t.pArrivals->count();
        send(i);
        if (t.pArrivals->waitFor(nBefore + 1) <= nBefore) {
            ++nLost;
        }
    }
    // Divided below by the number sent. A result of 2.00 means 200,000 allocations on the sink
    // thread over the run.
    long nAllocations = g_nAllocations.load() - nAllocationsBefore;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("memory %-6s sink-thread allocations per notification %.2f   peak RSS %ld KiB "
                "(%ld KiB after warm-up)   lost %ld\n",
                pszTransport, static_cast<double>(nAllocations) / kNotifications, usage.ru_maxrss,
                nRssBefore, nLost);
    std::fflush(stdout);
    // The sinks' threads are left to end with the process.
    std::_Exit(0);
}

// The resident memory this process has had at most since the last resetPeakResident, in KiB.
long peakResidentKiB() {
    std::FILE* pFile = std::fopen("/proc/self/status", "r");
    if (!pFile) {
        return -1;
    }
    char szLine[256];
    long nKiB = -1;
    while (std::fgets(szLine, sizeof szLine, pFile)) {
        // The kernel reports the peak on a line such as "VmHWM:    5120 kB"; atol skips the blanks
        // and stops at the unit. The result stays -1 when the file or the line cannot be read.
        if (std::strncmp(szLine, "VmHWM:", 6) == 0) {
            nKiB = std::atol(szLine + 6);
        }
    }
    std::fclose(pFile);
    return nKiB;
}

void resetPeakResident() {
    if (std::FILE* pFile = std::fopen("/proc/self/clear_refs", "w")) {
        // On Linux, writing 5 to this file sets the peak back to the current resident size. If the
        // file cannot be opened, the peak since the start of the process remains.
        std::fputs("5", pFile);
        std::fclose(pFile);
    }
}

// 400 half-open framed connections, each from a source address of its own, announcing 16 MiB
// and sending up to 1 MiB of it, against the held-bytes cap (64 MiB): how far the resident
// memory grows above the idle sink's. The connection caps are raised so that the held-bytes
// cap alone limits.
int heldMode() {
    constexpr int kConnections = 400;
    constexpr std::size_t kAnnounced = 16u << 20;
    // Up to 400 MiB is offered in total, more than six times the cap, so the cap has to act for
    // the growth to stay near 64 MiB.
    constexpr std::size_t kSent = 1u << 20;
    constexpr std::size_t kCap = 64u << 20;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of each connection live in this process, which makes about 800 descriptors; the
    // soft limit is raised to the hard one to make room.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    setenv("PXINTF_CALLB_CONN_TYPE", "socket", 1);
    KovaNet::KovaLibraryCallbackSink sink("held");
    sink.setMaxIncompleteConnections(1000, 1000);
    sink.setMaxHeldBytes(kCap);
    int nPort = sink.getCallbackSocket();
    std::vector<char> content(64 * 1024, 'h');
    // The head of form 0xA: handle 0, form and length in the second word.
    uint32_t nWord = htonl(0xA0000000u | static_cast<uint32_t>(kAnnounced - 8));
    char head[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The length leaves out the 8 bytes of the head: 16 MiB less 8 is 0xFFFFF8, so the second word
    // is 0xA0FFFFF8, sent in network byte order.
    std::memcpy(head + 4, &nWord, 4);
    std::vector<int> fds;
    std::vector<std::size_t> sent(kConnections, 0);
    // Done once the sink and the content buffer exist, so the baseline already holds them and the
    // growth comes from the connections.
    resetPeakResident();
    long nIdle = peakResidentKiB();
    for (int i = 0; i < kConnections; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000000u | (2u + i / 250) << 8 | (1u + i % 250));
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(nPort));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            ::close(fd);
            continue;
        }
        ::send(fd, head, sizeof head, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Round after round, as much as each connection takes without blocking.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool bMore = true; bMore && std::chrono::steady_clock::now() < end;) {
        bMore = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (sent[i] >= kSent) {
                continue;
            }
            // MSG_DONTWAIT keeps one full socket buffer from holding up the others. Each turn
            // sends at most 64 KiB and stops at 1 MiB for the connection.
            ssize_t n = ::send(fds[i], content.data(), std::min(content.size(), kSent - sent[i]),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                bMore = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // Marked as complete so that later rounds pass over a connection the sink has
                // closed.
                sent[i] = kSent; // evicted
            } else {
                // The socket buffer is full for now but the connection still has content to send,
                // so another round is needed.
                bMore = true;
            }
        }
        // Until the sink has read what the connections still take.
        uint64_t nBefore = sink.getStatistics().nBytesReceived;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The longer pause comes only when nothing is left to send or the sink has read nothing in
        // the last 20 ms. If its byte count still has not moved after it, the state has settled
        // and the loop ends.
        if (!bMore || sink.getStatistics().nBytesReceived == nBefore) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (sink.getStatistics().nBytesReceived == nBefore) {
                break;
            }
        }
    }
    // Read while the connections are still open, so the peak covers what the sink holds for them.
    long nGrowth = peakResidentKiB() - nIdle;
    KovaNet::KovaSinkStatistics stats = sink.getStatistics();
    // The goal of 125 percent of the cap corresponds to a growth of 81920 KiB.
    std::printf(
        "held   %d connections announcing 16 MiB, cap 64 MiB: resident growth %ld KiB "
        "(%.0f%% of the cap; goal within 125%%)   received %llu MiB   evicted %llu\n",
        kConnections, nGrowth, 100.0 * static_cast<double>(nGrowth) * 1024 / kCap,
        static_cast<unsigned long long>(stats.nBytesReceived >> 20),
        static_cast<unsigned long long>(stats.dropped(KovaNet::KovaSinkDropReason::Evicted)));
    std::fflush(stdout);
    for (int fd : fds) {
        ::close(fd);
    }
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    g_sPipeDir = kvbench::makeTempDir("kvbench-notify");
    setenv("KVNET_PIPE_DIR", g_sPipeDir.c_str(), 1);
    // The special modes are handled before benchmark::Initialize, as their options would otherwise
    // be reported as unrecognized. They run alone, without registering any benchmark.
    if (argc == 2 && std::strcmp(argv[1], "--held") == 0) {
        return heldMode();
    }
    if (argc == 2 && std::strncmp(argv[1], "--memory=", 9) == 0) {
        return memoryMode(argv[1] + 9);
    }
    // --sink=kvnet|raw:<transport>:<n>:<address file>, --send=<n>:<address file>
    if (argc == 2 && std::strncmp(argv[1], "--sink=", 7) == 0) {
        std::string s = argv[1] + 7;
        // For "kvnet:pipe:1000:/tmp/addr" the colons are at 5, 10 and 15. The number is read from
        // position 11 up to the next colon, and the file name is all that follows the third, so it
        // may itself contain colons.
        std::size_t a = s.find(':'), b = s.find(':', a + 1), c = s.find(':', b + 1);
        std::string sTransport = s.substr(a + 1, b - a - 1);
        if (sTransport == "pipe") {
            // The directory made above is known to this process only. The notifier is another
            // process, so both take the shared one from KVBENCH_PIPE_DIR, which has to be set for
            // this transport.
            setenv("KVNET_PIPE_DIR", std::getenv("KVBENCH_PIPE_DIR"), 1);
            g_sPipeDir = std::getenv("KVBENCH_PIPE_DIR");
        }
        return sinkMode(s.substr(0, a), sTransport.c_str(), std::atol(s.substr(b + 1).c_str()),
                        s.substr(c + 1));
    }
    if (argc == 2 && std::strncmp(argv[1], "--send=", 7) == 0) {
        std::string s = argv[1] + 7;
        std::size_t a = s.find(':');
        // Read for each transport, not just for pipes, so the variable must be set whenever this
        // mode is used.
        g_sPipeDir = std::getenv("KVBENCH_PIPE_DIR");
        // atol stops at the colon, so the whole string can be passed for the number.
        return sendMode(std::atol(s.c_str()), s.substr(a + 1));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll();
    kvbench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter);
    // Needed because _Exit leaves stdio buffers unwritten.
    std::fflush(stdout);
#ifdef KVBENCH_HAVE_DBUS
    // The test matters because a process id of -1 would make kill signal every process it may
    // reach. Waiting afterwards makes sure the daemon is gone before this program ends.
    if (g_nBusDaemon > 0) {
        ::kill(g_nBusDaemon, SIGTERM);
        ::waitpid(g_nBusDaemon, nullptr, 0);
    }
#endif
    // Receivers and sinks run on threads of their own until the process ends.
    std::_Exit(0);
}
