// Figures that settle: the library and its baselines, each sink and each notifier a process of
// its own on pinned cores (the sink on one core, the notifiers on the others of the allowed
// set), in palindromic blocks (A B B A per repetition), each figure the median and range of
// its per-repetition ratios or values.
//
//   --table [--quick] [--only=NAME] [--valgrind=PATH] [--tool=PATH] [--repetitions=N]
//       the driver: runs the figures (all, or the one named) and prints them against their
//       goals; --quick takes 3 repetitions of shorter blocks; --tool is the kvnet command
//       (default: the build tree's, beside this program's directory).
//   --sink=IMPL,MODE,TRANSPORT,COUNT,SIZE      one sink (started by the driver)
//   --send=IMPL,MODE,TRANSPORT,COUNT,SIZE,THREADS,WINDOW,ADDRESS,HANDLE
//                                              one notifier (started by the driver)
//
// IMPL is kvnet (the library), raw (system calls, one message per call, answers read in
// bulk), rawbatch (system calls, THREADS messages per write), rawqueue (system calls, as many
// messages per write as the window has room for), zmq (PUSH/PULL) or dbus (signals through the
// bus daemon the driver starts). MODE is plain, confirmed, kept or queued. The driver also
// runs the kvnet tool itself (its sink and its notify command) for the --keep figure. A sink prints
// its address, then, once COUNT notifications have arrived, the rate between the first and the last
// arrival and its peak resident memory above the idle sink's; so process start-up and connection
// set-up stay out of every rate.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef KVBENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#ifdef KVBENCH_HAVE_DBUS
#include <dbus/dbus.h>
#endif

using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;
using Clock = std::chrono::steady_clock;

namespace {

// A sink that sees no arrival for this long reports what it has.
constexpr auto kQuietLimit = std::chrono::seconds(20);
// The most a block may take before the driver ends its processes.
constexpr int kBlockLimitMs = 120 * 1000;
// The raw sinks never read with a smaller buffer than this, so one call can take in thousands of
// 16-byte messages. For ReadingCallback it is the upper bound instead, which keeps the buffer
// small however large the content is.
constexpr std::size_t kChunk = 64 * 1024;

// The queued delivery is measured once the library has it; until then its row says so.
template <class T, class = void>
struct HasQueued : std::false_type {};
// Chosen only when T has a member DeliveryQueued; without one the decltype is ill-formed, the
// specialization drops out and the false primary template remains. The test is made at compile
// time, so nothing here has to change when the library gains the mode.
template <class T>
struct HasQueued<T, std::void_t<decltype(T::DeliveryQueued)>> : std::true_type {};

// Has to be a template: the branch that names T::DeliveryQueued is then discarded without being
// compiled when T lacks the member. In an ordinary function the same line would stop the build.
// False tells kvnetSend() that the mode does not exist, and it gives up before sending anything.
template <class T>
bool setQueued(T& proxy) {
    if constexpr (HasQueued<T>::value) {
        proxy.setDelivery(T::DeliveryQueued);
        return true;
    } else {
        (void)proxy;
        return false;
    }
}

// Lets table() and instructionTable() choose between a comparison and a row for the baseline
// alone, without naming the missing enumerator.
constexpr bool kHaveQueued = HasQueued<KovaNet::KovaProxyDependent>::value;

#ifdef KVBENCH_HAVE_ZMQ
// A constant beside the macro, so that table() can test it in plain control flow and still print a
// row that says why the figure is missing. The ZeroMQ functions themselves exist only under the
// macro.
constexpr bool kHaveZmq = true;
#else
constexpr bool kHaveZmq = false;
#endif
#ifdef KVBENCH_HAVE_DBUS
constexpr bool kHaveDbus = true;
#else
constexpr bool kHaveDbus = false;
#endif
// The address of the run's private bus daemon, for the D-Bus sink and sender.
constexpr const char* kBusVariable = "KVBENCH_DBUS_ADDRESS";

// Empty fields are kept, so positions stay fixed: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. The result therefore has at least one element. A value that holds the
// separator would shift the fields after it, so addresses passed in --send may hold no comma.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> parts;
    std::size_t nStart = 0;
    for (;;) {
        std::size_t n = s.find(c, nStart);
        parts.push_back(s.substr(nStart, n == std::string::npos ? n : n - nStart));
        if (n == std::string::npos) {
            return parts;
        }
        nStart = n + 1;
    }
}

// table() sets the variable to the run's own directory before it starts the first child, and the
// children inherit it. Sink and notifier are separate processes and must both get the same answer
// here, because a pipe address carries only the file name.
std::string pipeDir() {
    const char* psz = std::getenv("KVNET_PIPE_DIR");
    return psz ? psz : "/tmp";
}

// The field is given with its colon, as in "VmHWM:", so that no longer name with the same
// beginning matches. atol() skips the blanks after it and stops at the unit. The result is -1 when
// the file cannot be opened or has no such line.
long statusKiB(const char* pszField) {
    std::FILE* pFile = std::fopen("/proc/self/status", "r");
    if (!pFile) {
        return -1;
    }
    char szLine[256];
    long nKiB = -1;
    std::size_t nLen = std::strlen(pszField);
    while (std::fgets(szLine, sizeof szLine, pFile)) {
        if (std::strncmp(szLine, pszField, nLen) == 0) {
            nKiB = std::atol(szLine + nLen);
        }
    }
    std::fclose(pFile);
    return nKiB;
}

// On Linux, writing 5 to clear_refs sets the peak resident size (VmHWM) back to the present
// resident size. A sink calls this once it is set up, so memory used briefly while starting does
// not hide the growth caused by messages. If the file cannot be opened the old peak stays.
void resetPeakResident() {
    if (std::FILE* pFile = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", pFile);
        std::fclose(pFile);
    }
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE. It works on sockets only, which
// both raw transports are, the "pipe" one being a Unix domain socket.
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

// A stream has no message boundaries, so one read() may return less than a message. End of stream
// part way through counts as failure, and the bytes read until then stay in p.
bool readFull(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t nGot = ::read(fd, p, n);
        if (nGot <= 0) {
            return false;
        }
        p += nGot;
        n -= static_cast<std::size_t>(nGot);
    }
    return true;
}

// Switches off Nagle's algorithm. With it on, a small write can be held back until earlier data is
// acknowledged, and an exchange of short messages and 8-byte answers would measure that delay
// instead of the system calls.
void noDelay(int fd) {
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

// ---- sinks ----

// Arrival times: the first and the last of the expected count.
class Arrivals {
public:
    explicit Arrivals(long nExpected) : m_nExpected(nExpected) {}
    // The atomic increment gives each caller its own number, so one thread alone writes m_first
    // and one alone writes m_last, even when callbacks overlap. The lock around the notification
    // matters: wait() holds it from its test of the count until it sleeps, so the wake-up cannot
    // fall between the two and be lost.
    void arrive() {
        long n = ++m_n;
        if (n == 1) {
            m_first = Clock::now();
        }
        if (n == m_nExpected) {
            m_last = Clock::now();
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cond.notify_all();
        }
    }
    // Waits until all have arrived or none came for the quiet limit.
    void wait() {
        // Each round compares the count with that of the round before. With 1000 expected, 500
        // seen and then 700, the wait goes on; 700 seen twice in a row ends it. A slow run is
        // therefore not cut off as long as something arrives between rounds.
        std::unique_lock<std::mutex> lock(m_mutex);
        long nSeen = m_n;
        while (m_n < m_nExpected) {
            m_cond.wait_for(lock, kQuietLimit);
            if (m_n == nSeen) {
                break;
            }
            nSeen = m_n;
        }
    }
    long count() const { return m_n; }
    // N arrivals span N - 1 intervals: 16 arrivals with 3 seconds between the first and the last
    // give 15 / 3 = 5 per second. When fewer arrived than expected m_last was never set, so the
    // answer is 0, which the driver treats as a failed block.
    double rate() const {
        if (m_n < m_nExpected || m_nExpected < 2) {
            return 0;
        }
        double nSeconds = std::chrono::duration<double>(m_last - m_first).count();
        return nSeconds > 0 ? static_cast<double>(m_nExpected - 1) / nSeconds : 0;
    }

private:
    const long m_nExpected;
    // Atomic because the library's sink counts arrivals in its callbacks while the main thread
    // reads the count in wait().
    std::atomic<long> m_n{0};
    Clock::time_point m_first, m_last;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// main() fills this by position from the fields of --sink=, so the order of the members is part of
// the command line's format.
struct SinkSpec {
    std::string sImpl, sMode, sTransport;
    long nCount = 0;
    std::size_t nSize = 8;
};

// The driver starts the notifiers when it has read this line, so everything that must be ready to
// receive has to be set up before the call. The flush is needed because stdout is a pipe here and
// fully buffered: without it the driver would wait for a line that stays in this process. The line
// is split at blanks, so the address may hold none.
void announce(const std::string& sAddress, int nHandle) {
    std::printf("address %s %d\n", sAddress.c_str(), nHandle);
    std::fflush(stdout);
}

// Waits until the driver closes the sink's input (once every notifier has ended), so that the
// sink answers its last notifications before it goes; bounded by the block's limit.
void awaitDriver() {
    // read() returns 0 once the driver has closed its end, and that ends the loop. Bytes that
    // arrive before it are thrown away.
    pollfd p{0, POLLIN, 0};
    char c;
    while (::poll(&p, 1, kBlockLimitMs) > 0 && ::read(0, &c, 1) > 0) {
    }
}

// The order matters: the sink first waits for the driver, so that its connections can still
// answer, and only then reads the peak, which so covers the last messages too. The waiting does
// not touch the rate, whose two times were taken on arrival. A peak of 30,000 KiB over an idle
// 10,000 is printed as growth_kib=20000.
[[noreturn]] void report(const Arrivals& arrivals, long nIdleKiB) {
    awaitDriver();
    long nPeak = statusKiB("VmHWM:");
    std::printf("result arrived=%ld rate=%.3f growth_kib=%ld\n", arrivals.count(), arrivals.rate(),
                nPeak - nIdleKiB);
    // _Exit() does not flush stdio buffers, so without this the result line would be lost and the
    // driver would report a sink without a result.
    std::fflush(stdout);
    // Threads of the sinks and their connections end with the process.
    std::_Exit(0);
}

// Reads the content of each notification to its end and only then counts it, so the last arrival
// time includes the reading of the last content. It must agree with ContentProxy on the form of
// the content: a single long for 8 bytes, plain bytes for other sizes.
class ReadingCallback : public KovaNet::KovaNotificationCallback {
public:
    // The buffer is the smaller of the content and 64 KiB. A 16 MiB content is read through 64
    // KiB, so the growth a sink reports is the library's and hardly this callback's.
    ReadingCallback(int nId, Arrivals& arrivals, std::size_t nSize)
        : KovaNotificationCallback(nId), m_arrivals(arrivals), m_nSize(nSize),
          m_buffer(std::min(nSize, kChunk)) {}

protected:
    void doCallback(KovaSmartPointer<KovaNet::KovaConnection>& spConnection) override {
        if (m_nSize == 8) {
            volatile long n = spConnection->receiveLong();
            (void)n;
        } else {
            // In pieces, so the callback holds no more than one of them.
            for (std::size_t nLeft = m_nSize; nLeft > 0;) {
                // The last piece is shorter when the size is not a multiple of the buffer: 150,000
                // bytes are read as 65,536, 65,536 and 18,928. Exactly m_nSize bytes are taken.
                int nPart = static_cast<int>(std::min(nLeft, m_buffer.size()));
                spConnection->get(m_buffer.data(), nPart);
                nLeft -= static_cast<std::size_t>(nPart);
            }
        }
        m_arrivals.arrive();
    }

private:
    Arrivals& m_arrivals;
    std::size_t m_nSize;
    std::vector<char> m_buffer;
};

// The transport goes to the library through an environment variable, so it has to be set before
// the sink object is made. The objects created with new live until report() ends the process.
// Registration of the callback and the memory reset both come before announce(), since
// notifications can arrive right after it.
[[noreturn]] void kvnetSink(const SinkSpec& spec) {
    Arrivals arrivals(spec.nCount);
    setenv("PXINTF_CALLB_CONN_TYPE", spec.sTransport == "pipe" ? "pipe" : "socket", 1);
    auto* pSink = new KovaNet::KovaLibraryCallbackSink("kvsettle");
    // The limit is 16 MiB or twice the content plus 64 bytes, whichever is larger. Contents of 8
    // bytes get 16 MiB, while 16 MiB contents get a little over 32 MiB, so the largest block stays
    // below the limit with its framing included.
    pSink->setMaxMessageSize(std::max<std::size_t>(16u << 20, 2 * spec.nSize + 64));
    auto& container = pSink->getCallbackContainer();
    int nId = container.getNewId();
    container.add(new ReadingCallback(nId, arrivals, spec.nSize));
    resetPeakResident();
    long nIdle = statusKiB("VmHWM:");
    announce(pSink->getCallbackAddress(), nId);
    arrivals.wait();
    report(arrivals, nIdle);
}

struct Listener {
    int fd = -1;
    std::string sAddress;
};

// Returns a socket that is already listening. Connections made after the address is announced
// therefore queue in the kernel even before the first accept. The address takes the form that
// rawPeer() parses: "pipe:" and a file name, or "socket:", host and port.
Listener listenRaw(const std::string& sTransport) {
    Listener l;
    if (sTransport == "pipe") {
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string sName = "raw." + std::to_string(::getpid());
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", pipeDir().c_str(),
                      sName.c_str());
        // The directory is the run's own; a file left by an earlier raw sink whose process id
        // came round again would make the bind fail.
        ::unlink(address.sun_path);
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("bind");
            std::_Exit(1);
        }
        l.sAddress = "pipe:" + sName;
    } else {
        // The library's sink takes port 5023 (or the next free one) every time, so its
        // notifiers meet the previous blocks' TIME_WAIT connections to that port; the floor
        // takes the same port, so that both meet the same ones.
        l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connections of earlier blocks stay in TIME_WAIT on this port. Without SO_REUSEADDR the
        // bind would fail because of them and the listener would move to another port, away from
        // the conditions the library's sink meets.
        int nOne = 1;
        ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bBound = false;
        // Tries the ports 5023 to 5122 in turn and stops at the first that can be bound.
        for (int nPort = 5023; !bBound && nPort < 5123; ++nPort) {
            address.sin_port = htons(static_cast<uint16_t>(nPort));
            bBound = ::bind(l.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        socklen_t nLen = sizeof address;
        // When the loop ends after a successful bind, nPort has already moved on by one, so the
        // port is taken from the socket itself.
        if (!bBound || ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&address), &nLen) != 0) {
            std::perror("bind");
            std::_Exit(1);
        }
        l.sAddress = "socket:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ::listen(l.fd, SOMAXCONN);
    return l;
}

// Answers every whole message of one read with one write; returns at the end of the stream
// or once the expected count has arrived.
void serveLongLived(int c, std::size_t nMessage, Arrivals& arrivals, long nCount) {
    // Room for at least four messages guarantees that space is left behind an unfinished one,
    // which is always shorter than a message. With a full buffer read() would be asked for 0
    // bytes, return 0 and look like the end of the stream.
    std::vector<char> buffer(std::max<std::size_t>(kChunk, 4 * nMessage));
    std::vector<char> answers;
    std::size_t nHave = 0;
    while (arrivals.count() < nCount) {
        ssize_t n = ::read(c, buffer.data() + nHave, buffer.size() - nHave);
        if (n <= 0) {
            return;
        }
        nHave += static_cast<std::size_t>(n);
        std::size_t nMessages = nHave / nMessage;
        // Sets all answer bytes to zero, so only the first byte of each 8-byte answer has to be
        // written. The raw notifiers count answer bytes and do not look at their values.
        answers.assign(nMessages * 8, 0);
        for (std::size_t i = 0; i < nMessages; ++i) {
            answers[i * 8] = static_cast<char>(0xac);
            arrivals.arrive();
        }
        // memmove() because source and target overlap when the rest is longer than what was
        // consumed.
        std::memmove(buffer.data(), buffer.data() + nMessages * nMessage,
                     nHave - nMessages * nMessage);
        nHave -= nMessages * nMessage;
        // Nothing is written when the read did not complete a message; the loop then just reads
        // on.
        if (!answers.empty() && !writeFull(c, answers.data(), answers.size())) {
            return;
        }
    }
}

// Plain messages from many notifiers at once: one poll over the listener and the open
// connections, each read in bulk until it would block or ends, as an event loop would.
void servePlain(int fdListener, std::size_t nMessage, Arrivals& arrivals, long nCount) {
    std::vector<char> buffer(std::max(kChunk, nMessage));
    std::vector<pollfd> polls = {pollfd{fdListener, POLLIN, 0}};
    // Bytes received so far per connection, at the same index as in polls. Index 0 belongs to the
    // listener and is a mere placeholder, so both vectors must be extended and shortened together.
    std::vector<std::size_t> got = {0};
    ::fcntl(fdListener, F_SETFL, ::fcntl(fdListener, F_GETFL) | O_NONBLOCK);
    while (arrivals.count() < nCount) {
        if (::poll(polls.data(), polls.size(), static_cast<int>(kQuietLimit.count() * 1000)) <= 0) {
            return;
        }
        // Goes from the back because a finished connection is replaced by the last entry. That
        // entry has already been handled in this pass, so none is skipped; going forwards, the
        // entry moved into slot i would be missed. The loop stops before 0, the listener.
        for (std::size_t i = polls.size(); i-- > 1;) {
            if (polls[i].revents == 0) {
                continue;
            }
            ssize_t n;
            // Only the number of bytes is kept, so each read may overwrite the one before. The
            // connections are non-blocking, and the loop ends when the kernel has nothing more at
            // the moment or the peer has closed.
            while ((n = ::read(polls[i].fd, buffer.data(), buffer.size())) > 0) {
                got[i] += static_cast<std::size_t>(n);
            }
            // EAGAIN means that more may follow, and the connection stays in the list. On the end
            // of the stream or a real error it is dropped, and it counts as an arrival only if a
            // whole message came, so a sender that broke off shows as a missing one.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (got[i] >= nMessage) {
                    arrivals.arrive();
                }
                ::close(polls[i].fd);
                polls[i] = polls.back();
                polls.pop_back();
                got[i] = got.back();
                got.pop_back();
            }
        }
        // New connections are added after the pass over the open ones, because the entries added
        // here have no poll result yet. The inner loop takes all waiting connections and relies on
        // the listener being non-blocking to stop.
        if (polls[0].revents != 0) {
            int c;
            while ((c = ::accept4(fdListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >=
                   0) {
                polls.push_back(pollfd{c, POLLIN, 0});
                got.push_back(0);
            }
        }
    }
}

// The floor the library is measured against, in three forms. Plain goes to the event loop of
// servePlain(); confirmed accepts one connection per message and answers it; the other modes, kept
// and queued, serve one long-lived connection until it ends. The batched raw notifiers use this
// same sink.
[[noreturn]] void rawSink(const SinkSpec& spec) {
    Arrivals arrivals(spec.nCount);
    Listener l = listenRaw(spec.sTransport);
    bool bTcp = spec.sTransport != "pipe";
    // An 8-byte header and the content; rawSend() computes the same size, and neither side sends a
    // length. A difference between the two would shift the message boundaries of a long-lived
    // connection.
    std::size_t nMessage = 8 + spec.nSize;
    std::vector<char> buffer(std::max(kChunk, nMessage));
    resetPeakResident();
    long nIdle = statusKiB("VmHWM:");
    announce(l.sAddress, 1);
    // The listener is watched so that a sink whose notifiers died still reports.
    pollfd p{l.fd, POLLIN, 0};
    if (spec.sMode == "plain") {
        servePlain(l.fd, nMessage, arrivals, spec.nCount);
    }
    while (arrivals.count() < spec.nCount) {
        if (::poll(&p, 1, static_cast<int>(kQuietLimit.count() * 1000)) <= 0) {
            break;
        }
        int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        if (bTcp) {
            noDelay(c);
        }
        // Plain mode gets here only when servePlain() gave up before the count was reached. Late
        // connections are then read one by one until the quiet limit passes without a new one.
        if (spec.sMode == "plain") {
            // To the end of the stream, in bulk.
            std::size_t nGot = 0;
            for (;;) {
                ssize_t n = ::read(c, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                nGot += static_cast<std::size_t>(n);
            }
            if (nGot >= nMessage) {
                arrivals.arrive();
            }
        } else if (spec.sMode == "confirmed") {
            // A message cut short gets neither a count nor an answer, so the notifier waiting for
            // its 8 bytes sees the connection close and counts an error.
            if (readFull(c, buffer.data(), nMessage)) {
                arrivals.arrive();
                char answer[8] = {static_cast<char>(0xac)};
                writeFull(c, answer, sizeof answer);
            }
        } else {
            serveLongLived(c, nMessage, arrivals, spec.nCount);
        }
        ::close(c);
    }
    report(arrivals, nIdle);
}

#ifdef KVBENCH_HAVE_ZMQ
// A socket bound to a new endpoint of the transport; its endpoint, or the program ends.
std::string zmqBind(void* pSocket, const std::string& sTransport, const char* pszSuffix) {
    std::string sEndpoint = sTransport == "pipe" ? "ipc://" + pipeDir() + "/zmq." +
                                                       std::to_string(::getpid()) + pszSuffix
                                                 : std::string("tcp://127.0.0.1:*");
    if (zmq_bind(pSocket, sEndpoint.c_str()) != 0) {
        std::fprintf(stderr, "zmq_bind: %s\n", zmq_strerror(zmq_errno()));
        std::_Exit(1);
    }
    char szEndpoint[256] = {};
    std::size_t nLen = sizeof szEndpoint;
    // Asks for the endpoint really bound: with a "*" for the port, the text passed to zmq_bind()
    // is nothing a sender could connect to.
    zmq_getsockopt(pSocket, ZMQ_LAST_ENDPOINT, szEndpoint, &nLen);
    return szEndpoint;
}

// PULL from one sender. Closing a PUSH socket does not wait for what its I/O thread still
// holds (its linger covers the queue, not the engine's last batch), so a sender that closes
// at once loses the tail of the stream, hundreds of messages. The sink therefore tells the
// sender, over a second socket, once it has all (or the quiet limit ended the wait), and the
// sender closes only then; the rate is from the first to the last arrival, before that.
[[noreturn]] void zmqSink(const SinkSpec& spec) {
    Arrivals arrivals(spec.nCount);
    void* pContext = zmq_ctx_new();
    void* pPull = zmq_socket(pContext, ZMQ_PULL);
    void* pDone = zmq_socket(pContext, ZMQ_PUSH);
    std::string sEndpoint = zmqBind(pPull, spec.sTransport, "");
    std::string sDone = zmqBind(pDone, spec.sTransport, ".done");
    int nTimeout = static_cast<int>(kQuietLimit.count() * 1000);
    zmq_setsockopt(pPull, ZMQ_RCVTIMEO, &nTimeout, sizeof nTimeout);
    // A PUSH socket with no peer blocks in zmq_send(). The limit lets the sink go on to report
    // even when its sender died and nobody will take the final message.
    zmq_setsockopt(pDone, ZMQ_SNDTIMEO, &nTimeout, sizeof nTimeout);
    std::vector<char> buffer(std::max(kChunk, 8 + spec.nSize));
    resetPeakResident();
    long nIdle = statusKiB("VmHWM:");
    // Both endpoints travel as one word joined by "|", because the driver splits this line at
    // blanks and passes the address on between commas. zmqSend() takes them apart again.
    announce(sEndpoint + "|" + sDone, 1);
    while (arrivals.count() < spec.nCount) {
        // Fails after 20 seconds without a message, because of the receive timeout set above, and
        // the sink then reports the number it has.
        if (zmq_recv(pPull, buffer.data(), buffer.size(), 0) < 0) {
            break;
        }
        arrivals.arrive();
    }
    char cDone = 1;
    zmq_send(pDone, &cDone, 1, 0);
    // The process stays until the driver has seen the sender end, so the answer goes out.
    report(arrivals, nIdle);
}
#endif

#ifdef KVBENCH_HAVE_DBUS
// A private connection to the run's bus, registered; null (and a message) when it fails.
DBusConnection* openBus() {
    const char* pszAddress = std::getenv(kBusVariable);
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* pConnection =
        pszAddress ? dbus_connection_open_private(pszAddress, &error) : nullptr;
    if (pConnection && !dbus_bus_register(pConnection, &error)) {
        dbus_connection_close(pConnection);
        dbus_connection_unref(pConnection);
        pConnection = nullptr;
    }
    if (!pConnection) {
        // The error is unset when the variable was missing and no connection was tried, hence the
        // second text.
        std::fprintf(stderr, "D-Bus: %s\n", dbus_error_is_set(&error) ? error.message : "no bus");
    }
    dbus_error_free(&error);
    return pConnection;
}

constexpr const char* kBusInterface = "org.kova.Settle";

// Counts the signals of the sender's interface: the match is in place (a call the daemon
// answers) before the sink announces itself, so none is missed.
[[noreturn]] void dbusSink(const SinkSpec& spec) {
    Arrivals arrivals(spec.nCount);
    DBusConnection* pConnection = openBus();
    if (!pConnection) {
        std::_Exit(1);
    }
    DBusError error;
    dbus_error_init(&error);
    // Passing an error object makes the call wait for the daemon's reply; with a null pointer it
    // would return at once. The interface in the rule has to be the same as kBusInterface, or the
    // signals would not be routed here.
    dbus_bus_add_match(pConnection, "type='signal',interface='org.kova.Settle'", &error);
    if (dbus_error_is_set(&error)) {
        std::fprintf(stderr, "D-Bus add_match: %s\n", error.message);
        std::_Exit(1);
    }
    resetPeakResident();
    long nIdle = statusKiB("VmHWM:");
    announce("dbus", 1);
    auto lastArrival = Clock::now();
    // read_write() returns true after its second even when nothing came, so the quiet limit is
    // kept by hand with the time of the last counted signal.
    while (arrivals.count() < spec.nCount && Clock::now() - lastArrival < kQuietLimit) {
        if (!dbus_connection_read_write(pConnection, 1000)) {
            break; // the bus went away
        }
        // One read can bring in many messages, so the queue is emptied before the next wait. The
        // daemon also sends signals of its own, such as NameAcquired, and the test inside keeps
        // them out of the count.
        while (DBusMessage* pMessage = dbus_connection_pop_message(pConnection)) {
            if (dbus_message_is_signal(pMessage, kBusInterface, "Notify")) {
                arrivals.arrive();
                lastArrival = Clock::now();
            }
            dbus_message_unref(pMessage);
        }
    }
    report(arrivals, nIdle);
}
#endif

// ---- notifiers ----

struct SendSpec {
    std::string sImpl, sMode, sTransport;
    long nCount = 0;
    std::size_t nSize = 8;
    int nThreads = 1;
    int nWindow = 64;
    std::string sAddress;
    int nHandle = 0;
};

// A proxy whose content is nSize bytes written in one piece.
class ContentProxy : public KovaNet::KovaProxyDependent {
public:
    ContentProxy(const KovaString& sAddress, long hDependent, std::size_t nSize)
        : KovaProxyDependent(sAddress, hDependent), m_content(nSize, 'c') {}
    void addContent(KovaNet::KovaConnection& client,
                    const KovaSupport::KovaNotification& notification) override {
        // 8 bytes go out as one long holding the notification's id, which ReadingCallback reads
        // with receiveLong(). Other sizes are sent as they are, with the same bytes each time.
        if (m_content.size() == 8) {
            client.transfer(static_cast<long>(notification.getId()));
        } else {
            client.put(m_content.data(), static_cast<int>(m_content.size()));
        }
    }

private:
    std::vector<char> m_content;
};

// Sets delivery and window before any thread starts, then has all threads notify through one
// proxy. For plain mode the proxy keeps the delivery it was built with. The exit code is 0 without
// errors, 1 with errors and 2 when the queued mode is missing.
int kvnetSend(const SendSpec& spec) {
    KovaSmartPointer<KovaNet::KovaProxyDependent> spProxy(
        new ContentProxy(spec.sAddress, spec.nHandle, spec.nSize));
    if (spec.sMode == "confirmed") {
        spProxy->setDelivery(KovaNet::KovaProxyDependent::DeliveryConfirmed);
    } else if (spec.sMode == "kept") {
        spProxy->setDelivery(KovaNet::KovaProxyDependent::DeliveryKept);
    } else if (spec.sMode == "queued" && !setQueued(*spProxy)) {
        std::fprintf(stderr, "the library has no queued delivery\n");
        return 2;
    }
    if (spec.nWindow > 0 && spec.sMode != "plain") {
        spProxy->setWindow(spec.nWindow);
    }
    std::atomic<long> nErrors{0};
    // The work of one thread: its notifications, then a flush. An exception is caught for each
    // notification, so one failure costs one notification and not the rest of the thread's share.
    // All failures are counted, but only the first is printed, which keeps a broken run from
    // flooding stderr.
    auto body = [&](long nCount) {
        for (long i = 0; i < nCount; ++i) {
            try {
                spProxy->remoteNotify(KovaSupport::KovaNotification(static_cast<int>(i)));
            } catch (const KovaSupport::KovaException& e) {
                if (nErrors++ == 0) {
                    std::fprintf(stderr, "notifier: %s (%d)\n", e.getText().c_str(), e.getCode());
                }
            }
        }
        // Repeats a failed flush up to 100 times and stops at the first success. Each failure
        // still counts as an error, so a block that needed a second try is reported as failed.
        for (int nTries = 0; nTries < 100; ++nTries) {
            try {
                spProxy->flush();
                break;
            } catch (const KovaSupport::KovaException& e) {
                if (nErrors++ == 0) {
                    std::fprintf(stderr, "notifier flush: %s (%d)\n", e.getText().c_str(),
                                 e.getCode());
                }
            }
        }
    };
    if (spec.nThreads <= 1) {
        body(spec.nCount);
    } else {
        std::vector<std::thread> threads;
        for (int t = 0; t < spec.nThreads; ++t) {
            // Integer division: 200,000 notifications on 8 threads are 25,000 each. The count
            // should be a multiple of the thread number, because a remainder is not sent and the
            // sink would wait for it.
            threads.emplace_back(body, spec.nCount / spec.nThreads);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Plain and queued count as confirmed without asking the proxy; for them it is the sink's
    // arrival count that shows a loss. The other modes depend on the proxy's last confirmation,
    // read after all threads have flushed.
    bool bConfirmed = spec.sMode == "plain" || spec.sMode == "queued" ||
                      spProxy->getLastConfirmation() == KovaNet::KovaProxyDependent::Confirmed;
    std::printf("sent errors=%ld confirmed=%d\n", nErrors.load(), bConfirmed ? 1 : 0);
    std::fflush(stdout);
    return nErrors.load() == 0 ? 0 : 1;
}

// The peer's address, worked out once so that each connection costs only its system calls.
struct RawPeer {
    sockaddr_storage address{};
    socklen_t nLength = 0;
    bool bPipe = false;
    bool bNoDelay = false;
};

RawPeer rawPeer(const SendSpec& spec) {
    RawPeer peer;
    peer.bPipe = spec.sAddress.rfind("pipe:", 0) == 0;
    if (peer.bPipe) {
        auto* p = reinterpret_cast<sockaddr_un*>(&peer.address);
        p->sun_family = AF_UNIX;
        std::snprintf(p->sun_path, sizeof p->sun_path, "%s/%s", pipeDir().c_str(),
                      spec.sAddress.substr(5).c_str());
        peer.nLength = sizeof(sockaddr_un);
    } else {
        auto* p = reinterpret_cast<sockaddr_in*>(&peer.address);
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        p->sin_port = htons(static_cast<uint16_t>(
            std::atoi(spec.sAddress.substr(spec.sAddress.rfind(':') + 1).c_str())));
        peer.nLength = sizeof(sockaddr_in);
        // A plain message is one write followed by a close, with no answer to wait for, so its
        // connections go without the extra system call.
        peer.bNoDelay = spec.sMode != "plain";
    }
    return peer;
}

// Returns a descriptor that the caller must close, or -1 with nothing left open.
int rawConnect(const RawPeer& peer) {
    int fd = ::socket(peer.bPipe ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer.bNoDelay) {
        noDelay(fd);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.nLength) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the handle in network byte order into the first 4 bytes and, for 8-byte contents (16 in
// all), the low 32 bits of the number into bytes 8 to 11. The other bytes are left alone, so the
// caller must pass a zeroed buffer. Larger contents stay the same from message to message and cost
// nothing to prepare.
void composeMessage(char* p, std::size_t nMessage, int nHandle, long i) {
    uint32_t nWord = htonl(static_cast<uint32_t>(nHandle));
    std::memcpy(p, &nWord, 4);
    if (nMessage == 16) {
        nWord = htonl(static_cast<uint32_t>(i));
        std::memcpy(p + 8, &nWord, 4);
    }
}

// Plain and confirmed open a connection per message, and each failure is one error. The other
// modes keep a single connection, where a failure ends the whole run and counts as one error. No
// exceptions are used: the result is the printed line and the exit code.
int rawSend(const SendSpec& spec) {
    std::size_t nMessage = 8 + spec.nSize;
    RawPeer peer = rawPeer(spec);
    long nErrors = 0;
    if (spec.sMode == "plain" || spec.sMode == "confirmed") {
        std::vector<char> message(nMessage, 0);
        for (long i = 0; i < spec.nCount; ++i) {
            composeMessage(message.data(), nMessage, spec.nHandle, i);
            int fd = rawConnect(peer);
            bool bOk = fd >= 0 && writeFull(fd, message.data(), message.size());
            if (bOk && spec.sMode == "confirmed") {
                char answer[8];
                ::shutdown(fd, SHUT_WR);
                // The sending side is shut down first and the answer read after it. Eight bytes
                // must come back; a connection closed before that makes this message an error.
                bOk = readFull(fd, answer, sizeof answer);
            }
            nErrors += bOk ? 0 : 1;
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } else {
        // One long-lived connection, at most the window unanswered; answers read in bulk.
        int fd = rawConnect(peer);
        if (fd < 0) {
            std::printf("sent errors=%ld confirmed=0\n", spec.nCount);
            return 1;
        }
        // rawbatch: THREADS messages per write; rawqueue: every message the window has room
        // for, as a writer that sends what is queued whenever it gets to write.
        bool bQueue = spec.sImpl == "rawqueue";
        // With the driver's values this is 8 for rawbatch, the window of 64 for rawqueue and 1 for
        // the plain raw writer. A batch may not be larger than the window, because room for all of
        // it is waited for before it is written.
        std::size_t nBatch = spec.sImpl == "rawbatch" ? static_cast<std::size_t>(spec.nThreads)
                             : bQueue                 ? static_cast<std::size_t>(spec.nWindow)
                                                      : 1;
        std::vector<char> batch(nMessage * nBatch, 0);
        // Large enough for the answers to a full window. The read below never asks for more bytes
        // than are still owed, so it cannot run past the end.
        std::vector<char> answers(static_cast<std::size_t>(spec.nWindow) * 8 + 8);
        std::size_t nAnswerBytes = 0;
        long nOutstanding = 0;
        // Reads until at most nAtMost messages are unanswered. Say 3 are outstanding and 20 bytes
        // come: that is 2 answers, leaving 1 outstanding and 4 spare bytes, and the next read asks
        // for the 8 - 4 = 4 still owed. The spare bytes are not moved to the front, because only
        // their number matters.
        auto readAnswers = [&](long nAtMost) {
            while (nOutstanding > nAtMost) {
                ssize_t n = ::read(fd, answers.data() + nAnswerBytes,
                                   static_cast<std::size_t>(nOutstanding) * 8 - nAnswerBytes);
                if (n <= 0) {
                    return false;
                }
                nAnswerBytes += static_cast<std::size_t>(n);
                nOutstanding -= static_cast<long>(nAnswerBytes / 8);
                nAnswerBytes %= 8;
            }
            return true;
        };
        bool bOk = true;
        for (long i = 0; bOk && i < spec.nCount;) {
            // With the window full, waits for at least one answer, but takes all that one read
            // brings. If 20 of 64 are answered together, 44 stay outstanding and the next write
            // carries 20 messages. The batch size therefore follows the speed of the sink.
            if (bQueue && nOutstanding >= spec.nWindow) {
                bOk = readAnswers(spec.nWindow - 1);
            }
            std::size_t nRoom =
                bQueue ? static_cast<std::size_t>(spec.nWindow - nOutstanding) : nBatch;
            // The last batch is cut to what is left: 20 messages in batches of 8 go out as 8, 8
            // and 4.
            std::size_t nHere =
                std::min<std::size_t>(nRoom, static_cast<std::size_t>(spec.nCount - i));
            for (std::size_t k = 0; k < nHere; ++k) {
                composeMessage(batch.data() + k * nMessage, nMessage, spec.nHandle,
                               i + static_cast<long>(k));
            }
            // Makes room before writing, so no more than the window is ever unanswered: 8 messages
            // in a window of 64 need the outstanding ones to fall to 56 first. For rawqueue the
            // room was already measured above, and this does not wait.
            bOk = bOk && readAnswers(spec.nWindow - static_cast<long>(nHere)) &&
                  writeFull(fd, batch.data(), nHere * nMessage);
            nOutstanding += static_cast<long>(nHere);
            i += static_cast<long>(nHere);
        }
        // Waits for the answers to everything sent. Without it the sender would close with
        // messages unanswered and would report success before the sink had taken them.
        bOk = bOk && readAnswers(0);
        nErrors = bOk ? 0 : 1;
        ::close(fd);
    }
    std::printf("sent errors=%ld confirmed=%d\n", nErrors, nErrors == 0 ? 1 : 0);
    std::fflush(stdout);
    return nErrors == 0 ? 0 : 1;
}

#ifdef KVBENCH_HAVE_ZMQ
int zmqSend(const SendSpec& spec) {
    std::size_t nBar = spec.sAddress.find('|');
    std::string sData = spec.sAddress.substr(0, nBar);
    std::string sDone = nBar == std::string::npos ? std::string() : spec.sAddress.substr(nBar + 1);
    void* pContext = zmq_ctx_new();
    void* pPush = zmq_socket(pContext, ZMQ_PUSH);
    void* pDone = zmq_socket(pContext, ZMQ_PULL);
    int nTimeout = kBlockLimitMs;
    zmq_setsockopt(pDone, ZMQ_RCVTIMEO, &nTimeout, sizeof nTimeout);
    // An address without the "|" part leaves sDone empty and is refused here, since the sender
    // could not learn when it may close.
    if (zmq_connect(pPush, sData.c_str()) != 0 || sDone.empty() ||
        zmq_connect(pDone, sDone.c_str()) != 0) {
        std::fprintf(stderr, "zmq_connect: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    std::vector<char> message(8 + spec.nSize, 0);
    long nErrors = 0;
    for (long i = 0; i < spec.nCount; ++i) {
        composeMessage(message.data(), message.size(), spec.nHandle, i);
        // Hands the message to ZeroMQ's queue, so success means queued and not delivered. That it
        // arrived is known only from the sink's answer below.
        if (zmq_send(pPush, message.data(), message.size(), 0) < 0) {
            ++nErrors;
        }
    }
    // Closed only once the sink has them all (see zmqSink), bounded by the block's limit.
    char cDone = 0;
    bool bAnswered = zmq_recv(pDone, &cDone, 1, 0) == 1;
    int nLinger = 0;
    zmq_setsockopt(pDone, ZMQ_LINGER, &nLinger, sizeof nLinger);
    zmq_close(pDone);
    zmq_close(pPush);
    // Blocks until all sockets of the context are closed, so both closes have to come before it.
    zmq_ctx_term(pContext);
    std::printf("sent errors=%ld confirmed=%d\n", nErrors, bAnswered ? 1 : 0);
    std::fflush(stdout);
    return nErrors == 0 && bAnswered ? 0 : 1;
}
#endif

#ifdef KVBENCH_HAVE_DBUS
// One signal per notification, a handle and an id as two 64-bit integers (16 bytes of
// payload); sent as an application sends signals, then flushed once at the end.
int dbusSend(const SendSpec& spec) {
    DBusConnection* pConnection = openBus();
    if (!pConnection) {
        std::printf("sent errors=%ld confirmed=0\n", spec.nCount);
        return 1;
    }
    long nErrors = 0;
    for (long i = 0; i < spec.nCount; ++i) {
        DBusMessage* pMessage =
            dbus_message_new_signal("/org/kova/Settle", kBusInterface, "Notify");
        dbus_int64_t nHandle = spec.nHandle;
        dbus_int64_t nId = i;
        // The tests stop at the first failure, so a message that could not be created is never
        // passed on. Each failed notification counts once.
        if (!pMessage ||
            !dbus_message_append_args(pMessage, DBUS_TYPE_INT64, &nHandle, DBUS_TYPE_INT64, &nId,
                                      DBUS_TYPE_INVALID) ||
            !dbus_connection_send(pConnection, pMessage, nullptr)) {
            ++nErrors;
        }
        // The connection takes its own reference when it queues a message, so this one is given
        // back whether or not the sending worked.
        if (pMessage) {
            dbus_message_unref(pMessage);
        }
    }
    // dbus_connection_send() only queues. Closing without the flush would drop whatever had not
    // yet been written to the daemon.
    dbus_connection_flush(pConnection);
    dbus_connection_close(pConnection);
    dbus_connection_unref(pConnection);
    // Signals have no answer, so confirmed is always 1 here and a lost signal shows only in the
    // sink's count.
    std::printf("sent errors=%ld confirmed=1\n", nErrors);
    std::fflush(stdout);
    return nErrors == 0 ? 0 : 1;
}
#endif

// ---- the driver ----

std::string g_sSelf;
int g_nSinkCore = 0;
// Set once by table() before the first block. With a single allowed core it holds that same core,
// so it is never empty.
std::vector<int> g_senderCores;
std::string g_sValgrind;

// Joins neighbouring numbers to ranges: 1, 2, 3, 5 becomes "1-3,5". The numbers must be in
// ascending order, which table() ensures by collecting them from 0 upwards.
std::string coreList(const std::vector<int>& cores) {
    std::string s;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t j = i;
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) {
            ++j;
        }
        s += (s.empty() ? "" : ",") + std::to_string(cores[i]) +
             (j > i ? "-" + std::to_string(cores[j]) : "");
        i = j + 1;
    }
    return s;
}

// A started process and the driver's ends of its pipes, where -1 stands for none or already
// closed. Nothing is released by a destructor, so each child has to go through reap() once, and a
// copy must not be reaped as well.
struct Child {
    pid_t pid = -1;
    int fdOut = -1;
    // The write end of the child's input, for a sink; closing it lets the sink report.
    int fdIn = -1;
    std::string sOut;
};

// The child gets its output pipe as stdout, an input pipe if asked for, and its cores before the
// program starts, so that all its threads inherit them. stderr stays the driver's, which lets
// error messages through. The program is started by path, without a search of PATH.
Child spawn(const std::vector<std::string>& args, const std::vector<int>& cores,
            bool bInput = false) {
    int fds[2], in[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of every other child. A notifier that inherited
    // the write end of the sink's input would hold it open, and the sink would not see the
    // driver's close. The copies made by dup2() lose the flag, so 0 and 1 survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0 || (bInput && ::pipe2(in, O_CLOEXEC) != 0)) {
        std::perror("pipe2");
        std::exit(1);
    }
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        // A driver that is killed leaves no sink, notifier or bus daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (bInput) {
            ::dup2(in[0], 0);
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int n : cores) {
            CPU_SET(n, &set);
        }
        ::sched_setaffinity(0, sizeof set, &set);
        ::dup2(fds[1], 1);
        std::vector<char*> argv;
        for (const std::string& s : args) {
            argv.push_back(const_cast<char*>(s.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when the program could not be started. _Exit() keeps the copy of the driver
        // from running its exit handlers and from printing buffered output a second time. The
        // parent notices an output that closes without a line.
        std::_Exit(127);
    }
    ::close(fds[1]);
    c.fdOut = fds[0];
    if (bInput) {
        ::close(in[0]);
        c.fdIn = in[1];
    }
    return c;
}

// Reads from the children until each has closed its output or the deadline passed; false at
// the deadline. With bUntilLine, returns once the first child's output holds a whole line.
bool collect(std::vector<Child*> children, Clock::time_point deadline, bool bUntilLine) {
    for (;;) {
        // Tested before polling, since the line may have come with the data of an earlier pass or
        // call. One read can bring more than the line, and the rest stays in sOut.
        if (bUntilLine && children[0]->sOut.find('\n') != std::string::npos) {
            return true;
        }
        std::vector<pollfd> polls;
        std::vector<Child*> open;
        for (Child* c : children) {
            if (c->fdOut >= 0) {
                polls.push_back(pollfd{c->fdOut, POLLIN, 0});
                open.push_back(c);
            }
        }
        if (polls.empty()) {
            // All outputs are closed: that is the aim of a normal call, but when a line was wanted
            // it means that the child ended without printing one.
            return !bUntilLine;
        }
        // Worked out again on each pass, so the deadline holds for the whole call however often
        // data arrives.
        auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (nLeft <= 0 || ::poll(polls.data(), polls.size(), static_cast<int>(nLeft)) <= 0) {
            return false;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(open[i]->fdOut, buffer, sizeof buffer);
            if (n > 0) {
                open[i]->sOut.append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(open[i]->fdOut);
                open[i]->fdOut = -1;
            }
        }
    }
}

// Waits for the child's end, which is prompt only if it is finished, told to stop or killed here.
// The values in c are left as they were, so a second call would wait for the same process id and
// close the same descriptors again.
void reap(Child& c, bool bKill) {
    if (bKill && c.pid > 0) {
        ::kill(c.pid, SIGKILL);
    }
    if (c.pid > 0) {
        ::waitpid(c.pid, nullptr, 0);
    }
    if (c.fdOut >= 0) {
        ::close(c.fdOut);
    }
    if (c.fdIn >= 0) {
        ::close(c.fdIn);
    }
}

// The blank in the search text makes sure a whole name is matched, so callers put a blank in front
// of a line that starts with a field. In " arrived=16 rate=5.000" the name "rate" is found with
// its blank, and the 2 skips that blank and the "=". A missing field gives -1, which also exposes
// a child that printed nothing.
double field(const std::string& s, const std::string& sName) {
    std::size_t n = s.find(" " + sName + "=");
    return n == std::string::npos ? -1 : std::atof(s.c_str() + n + sName.size() + 2);
}

// One side of a comparison: how its sink and notifiers are started.
struct Side {
    std::string sImpl, sMode, sTransport;
    long nCount = 0;
    std::size_t nSize = 8;
    int nThreads = 1;
    int nProcesses = 1;
    int nWindow = 64;
    // Under callgrind: "sink" or "notifier"; its output file.
    std::string sTraced;
    std::string sTraceFile;
};

struct BlockResult {
    double nRate = 0;
    double nGrowthKiB = 0;
    bool bOk = false;
    std::string sProblem;
};

// Puts valgrind in front of the command only for the process being counted; its partner runs at
// full speed. An untraced side has an empty sTraced and matches neither name.
std::vector<std::string> traced(const Side& side, const std::string& sWhich,
                                std::vector<std::string> args) {
    if (side.sTraced != sWhich) {
        return args;
    }
    std::vector<std::string> wrapped = {g_sValgrind, "--tool=callgrind", "-q",
                                        "--callgrind-out-file=" + side.sTraceFile};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// ---- the run's bus daemon ----

// A dbus-daemon of this run: its own configuration and socket in the run's directory, on the
// notifiers' cores; its address goes to the sinks and senders through the environment. Limits
// high enough that a fast sender's signals are queued for the receiver rather than dropped.
Child g_bus;

// Writes the configuration, starts the daemon and waits up to 10 seconds for the address it
// prints. False leaves no daemon running and g_bus empty, so a later stopBus() does nothing.
bool startBus(const std::string& sDir) {
    std::string sConfig = sDir + "/bus.conf";
    std::FILE* pFile = std::fopen(sConfig.c_str(), "w");
    if (!pFile) {
        return false;
    }
    std::fprintf(pFile,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                 "1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n"
                 "  <listen>unix:path=%s/bus</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                 "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                 "</busconfig>\n",
                 sDir.c_str());
    // Closed before the daemon starts, so the text has left the stdio buffer by the time it is
    // read.
    std::fclose(pFile);
    std::string sDaemon;
    for (const char* psz : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
        if (::access(psz, X_OK) == 0) {
            sDaemon = psz;
            break;
        }
    }
    if (sDaemon.empty()) {
        return false;
    }
    // --nofork keeps the daemon in the process started here, so the recorded id is the one to
    // signal later. --print-address=1 sends the address to stdout, which is the pipe read below.
    g_bus = spawn({sDaemon, "--config-file=" + sConfig, "--nofork", "--print-address=1"},
                  g_senderCores);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    if (!collect({&g_bus}, deadline, true)) {
        reap(g_bus, true);
        g_bus = Child();
        return false;
    }
    std::string sAddress = g_bus.sOut.substr(0, g_bus.sOut.find('\n'));
    setenv(kBusVariable, sAddress.c_str(), 1);
    return true;
}

// Asks the daemon to end with SIGTERM and waits for it. Resetting g_bus keeps a second call from
// signalling a process id that may by then belong to another process.
void stopBus() {
    if (g_bus.pid > 0) {
        ::kill(g_bus.pid, SIGTERM);
        reap(g_bus, false);
        g_bus = Child();
    }
}

// ---- the kvnet tool ----

std::string g_sTool;
// Numbers the tool's blocks, so each sink gets a new name, such as "kvtool4711.3", and cannot meet
// a pipe left by the block before.
int g_nToolBlock = 0;

// Seconds of an RFC 3339 UTC time with microseconds ("2027-01-03T00:12:34.567890Z"); -1 when
// it is not one.
double utcSeconds(const std::string& s) {
    struct tm t = {};
    int nMicro = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &nMicro) != 7) {
        return -1;
    }
    // struct tm counts years from 1900 and months from 0, so January 2027 becomes 127 and 0.
    // timegm() reads the fields as UTC, so the local time zone plays no part. The fraction must
    // have exactly six digits, because its number is taken as microseconds. A double still holds
    // such a time to less than a microsecond.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(::timegm(&t)) + nMicro / 1e6;
}

// The value of "key":"..." in a JSON line, or an empty text.
std::string jsonText(const std::string& sLine, const char* pszKey) {
    std::string sKey = std::string("\"") + pszKey + "\":\"";
    std::size_t n = sLine.find(sKey);
    if (n == std::string::npos) {
        return std::string();
    }
    n += sKey.size();
    return sLine.substr(n, sLine.find('"', n) - n);
}

// One block through the kvnet command as a user runs it: "kvnet sink --json" on a pipe of the
// run's directory, and one "kvnet -q notify" process with every id, on one kept connection
// (--keep) or a connection each. The rate is the sink's, from the times it prints for its
// first and last notification.
BlockResult runToolBlock(const Side& side) {
    BlockResult r;
    std::string sName =
        "kvtool" + std::to_string(::getpid()) + "." + std::to_string(++g_nToolBlock);
    std::string sCount = std::to_string(side.nCount);
    Child sink = spawn({g_sTool, "sink", "--name", sName, "--count", sCount, "--timeout",
                        std::to_string(kBlockLimitMs / 1000), "--json"},
                       {g_nSinkCore});
    auto deadline = Clock::now() + std::chrono::milliseconds(kBlockLimitMs);
    std::string sHandle;
    if (collect({&sink}, deadline, true)) {
        std::string sFirst = sink.sOut.substr(0, sink.sOut.find('\n'));
        std::size_t n = sFirst.find("\"handle\":");
        if (n != std::string::npos) {
            // 9 is the length of "handle": with its quotes and colon. Turning the digits into a
            // number and back cuts off the rest of the line.
            sHandle = std::to_string(std::atol(sFirst.c_str() + n + 9));
        }
    }
    if (sHandle.empty()) {
        reap(sink, true);
        r.sProblem = "the kvnet sink did not start";
        return r;
    }
    std::vector<std::string> args = {g_sTool, "-q", "notify", "pipe:" + sName, sHandle};
    if (side.sMode == "keep") {
        args.push_back("--keep");
    }
    // All ids go on one command line, whose total length the system limits; that bounds how far
    // the count of this figure can be raised.
    for (long i = 0; i < side.nCount; ++i) {
        args.push_back(std::to_string(i));
    }
    Child notifier = spawn(args, g_senderCores);
    // Both outputs are read together because the sink prints a line per notification. If only the
    // notifier were read, the sink's pipe would fill and the sink would stop in the middle of the
    // measurement.
    bool bDone = collect({&notifier, &sink}, deadline, false);
    int nStatus = -1;
    if (!bDone) {
        ::kill(notifier.pid, SIGKILL);
        ::kill(sink.pid, SIGKILL);
    }
    ::waitpid(notifier.pid, &nStatus, 0);
    // Already waited for above, because its exit status is needed and reap() discards it. With -1
    // here reap() only closes the pipe.
    notifier.pid = -1;
    reap(notifier, false);
    reap(sink, false);
    if (!bDone) {
        r.sProblem = "a block ran past its limit";
        return r;
    }
    long nArrived = 0;
    double nFirst = -1, nLast = -1;
    // Goes through the output line by line, including a last one without a newline. Lines without
    // an id, such as the opening one, are passed over, and of the others only the first and last
    // times are kept.
    for (std::size_t nStart = 0; nStart < sink.sOut.size();) {
        std::size_t nEnd = sink.sOut.find('\n', nStart);
        std::string sLine = sink.sOut.substr(nStart, nEnd - nStart);
        nStart = nEnd == std::string::npos ? sink.sOut.size() : nEnd + 1;
        if (sLine.find("\"id\":") == std::string::npos) {
            continue;
        }
        double nTime = utcSeconds(jsonText(sLine, "time"));
        ++nArrived;
        if (nFirst < 0) {
            nFirst = nTime;
        }
        nLast = nTime;
    }
    // The checks go from cause to effect: a failed command is named before a wrong count, and the
    // rate is formed only when both are right. As in Arrivals::rate(), n arrivals are n - 1
    // intervals.
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        r.sProblem = "kvnet notify failed";
    } else if (nArrived != side.nCount) {
        r.sProblem = std::to_string(nArrived) + " of " + sCount + " arrived";
    } else if (nFirst >= 0 && nLast > nFirst) {
        r.nRate = static_cast<double>(nArrived - 1) / (nLast - nFirst);
    }
    r.bOk = r.sProblem.empty() && r.nRate > 0;
    return r;
}

// Runs one sink and its notifiers once. The order is fixed: the sink starts and prints its
// address, the notifiers run to their end, the sink's input is closed, the sink reports. All of it
// shares one deadline, and whatever is still running then is killed.
BlockResult runBlock(const Side& side) {
    if (side.sImpl == "tool") {
        return runToolBlock(side);
    }
    BlockResult r;
    char szSink[256];
    // The batched notifiers differ from raw only in how they write, so they are served by the same
    // sink.
    std::string sSinkImpl =
        side.sImpl == "rawbatch" || side.sImpl == "rawqueue" ? "raw" : side.sImpl;
    std::snprintf(szSink, sizeof szSink, "--sink=%s,%s,%s,%ld,%zu", sSinkImpl.c_str(),
                  side.sMode.c_str(), side.sTransport.c_str(), side.nCount, side.nSize);
    Child sink = spawn(traced(side, "sink", {g_sSelf, szSink}), {g_nSinkCore}, true);
    auto deadline = Clock::now() + std::chrono::milliseconds(kBlockLimitMs);
    if (!collect({&sink}, deadline, true)) {
        reap(sink, true);
        r.sProblem = "the sink did not start";
        return r;
    }
    std::vector<std::string> words = split(sink.sOut.substr(0, sink.sOut.find('\n')), ' ');
    if (words.size() < 3 || words[0] != "address") {
        reap(sink, true);
        r.sProblem = "the sink did not start";
        return r;
    }
    // Given its full size at once: pointers to the elements are taken below and would dangle if
    // the vector grew.
    std::vector<Child> senders(static_cast<std::size_t>(side.nProcesses));
    for (int i = 0; i < side.nProcesses; ++i) {
        char szSend[512];
        std::snprintf(szSend, sizeof szSend, "--send=%s,%s,%s,%ld,%zu,%d,%d,%s,%s",
                      side.sImpl.c_str(), side.sMode.c_str(), side.sTransport.c_str(),
                      side.nCount / side.nProcesses, side.nSize, side.nThreads, side.nWindow,
                      words[1].c_str(), words[2].c_str());
        senders[static_cast<std::size_t>(i)] =
            spawn(traced(side, "notifier", {g_sSelf, szSend}), g_senderCores);
    }
    std::vector<Child*> all;
    for (Child& c : senders) {
        all.push_back(&c);
    }
    bool bDone = collect(all, deadline, false);
    ::close(sink.fdIn);
    // Closing the input makes the sink report, so it has to come after the notifiers have ended
    // and before the sink's output is awaited. Done earlier, the sink could leave while answers
    // are still owed; done later, driver and sink would wait for each other.
    sink.fdIn = -1;
    // The call stands on the left of the "and", so it is made even after the notifiers ran out of
    // time and takes in output that is left.
    bDone = collect({&sink}, deadline, false) && bDone;
    all.push_back(&sink);
    for (Child* c : all) {
        reap(*c, !bDone);
    }
    if (!bDone) {
        r.sProblem = "a block ran past its limit";
        return r;
    }
    std::size_t nResult = sink.sOut.find("result ");
    if (nResult == std::string::npos) {
        r.sProblem = "the sink gave no result";
        return r;
    }
    // Skips "result " and puts one blank back, because field() needs a blank before the first name
    // as well.
    std::string sResult = " " + sink.sOut.substr(nResult + 7);
    long nArrived = static_cast<long>(field(sResult, "arrived"));
    r.nRate = field(sResult, "rate");
    r.nGrowthKiB = field(sResult, "growth_kib");
    // Rounded as the notifiers' shares are: 16,000 over 8 processes are 2,000 each and 16,000
    // together.
    long nExpected = side.nCount / side.nProcesses * side.nProcesses;
    for (Child& c : senders) {
        // A notifier that crashed or could not start has no such fields; field() then gives -1,
        // and that fails both tests.
        if (field(" " + c.sOut, "errors") != 0 || field(" " + c.sOut, "confirmed") != 1) {
            r.sProblem = "a notifier reported errors or no confirmation";
            std::fprintf(stderr, "kvnet_settle_bench: %s notifier: %s\n", side.sImpl.c_str(),
                         c.sOut.empty() ? "(no output)" : c.sOut.c_str());
        }
    }
    if (nArrived != nExpected) {
        r.sProblem = std::to_string(nArrived) + " of " + std::to_string(nExpected) + " arrived";
    }
    r.bOk = r.sProblem.empty() && r.nRate > 0;
    return r;
}

struct Spread {
    double nMedian = 0, nMin = 0, nMax = 0;
    std::size_t n = 0;
};

// Takes a copy, which it can sort. With an even number of values the median is the mean of the
// middle two: 1, 2, 4 and 8 give 3. No values leave n at 0, which row() shows as not measured.
Spread spread(std::vector<double> values) {
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    s.n = values.size();
    s.nMin = values.front();
    s.nMax = values.back();
    s.nMedian = values.size() % 2 ? values[values.size() / 2]
                                  : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    return s;
}

int g_nRepetitions = 9;
double g_nScale = 1.0;
bool g_bAllMet = true;

// The floor of 16 matters for the large contents: with --quick, 40 notifications would become 10
// and are raised to 16, while 200,000 become 50,000.
long scaled(long n) {
    return std::max(16L, static_cast<long>(static_cast<double>(n) * g_nScale));
}

// ratios, rateA and rateB get one entry per repetition in which all blocks worked. growthA gets
// one per working A block, so it can be longer.
struct Comparison {
    std::vector<double> ratios; // A / B per repetition
    std::vector<double> rateA, rateB;
    std::vector<double> growthA; // KiB, every A block
    std::string sProblem;
};

// A B B A per repetition; the ratio of each repetition is of the mean rates of its two blocks.
Comparison compare(const Side& a, const Side& b) {
    Comparison c;
    for (int nRep = 0; nRep < g_nRepetitions; ++nRep) {
        double nA = 0, nB = 0;
        bool bOk = true;
        for (int k = 0; k < 4; ++k) {
            bool bA = k == 0 || k == 3;
            BlockResult r = runBlock(bA ? a : b);
            // A failed block drops the repetition's ratio, but its other blocks still run and the
            // text of the latest failure is kept for the table. Since a good block has a rate
            // above 0, the division below never meets a zero.
            if (!r.bOk) {
                bOk = false;
                c.sProblem = (bA ? a.sImpl : b.sImpl) + ": " + r.sProblem;
                continue;
            }
            (bA ? nA : nB) += r.nRate / 2;
            if (bA) {
                c.growthA.push_back(r.nGrowthKiB);
            }
        }
        if (bOk) {
            c.ratios.push_back(nA / nB);
            c.rateA.push_back(nA);
            c.rateB.push_back(nB);
        }
    }
    return c;
}

// Repetitions of one side alone.
Comparison alone(const Side& a) {
    Comparison c;
    for (int nRep = 0; nRep < g_nRepetitions; ++nRep) {
        BlockResult r = runBlock(a);
        if (!r.bOk) {
            c.sProblem = a.sImpl + ": " + r.sProblem;
            continue;
        }
        c.rateA.push_back(r.nRate);
        c.growthA.push_back(r.nGrowthKiB);
    }
    return c;
}

// 9,999 stays "9999", 12,345 becomes "12.3k" and 2,500,000 becomes "2.50M".
std::string fmtRate(double n) {
    char sz[64];
    if (n >= 1e9) {
        std::snprintf(sz, sizeof sz, "%.2fG", n / 1e9);
    } else if (n >= 1e6) {
        std::snprintf(sz, sizeof sz, "%.2fM", n / 1e6);
    } else if (n >= 1e4) {
        std::snprintf(sz, sizeof sz, "%.1fk", n / 1e3);
    } else {
        std::snprintf(sz, sizeof sz, "%.0f", n);
    }
    return sz;
}

// The format must hold exactly one conversion for a double; it is applied to each of the three
// numbers, as in "0.95 [0.90-1.02]".
std::string fmtSpread(const Spread& s, const char* pszFormat) {
    char sz[128], szMedian[32], szMin[32], szMax[32];
    std::snprintf(szMedian, sizeof szMedian, pszFormat, s.nMedian);
    std::snprintf(szMin, sizeof szMin, pszFormat, s.nMin);
    std::snprintf(szMax, sizeof szMax, pszFormat, s.nMax);
    std::snprintf(sz, sizeof sz, "%s [%s-%s]", szMedian, szMin, szMax);
    return sz;
}

// One line of the table: the figure, median [range], the goal and whether it is met (by the
// median); bHigher says which way the goal points. A negative goal is no goal.
void row(const std::string& sFigure, const Spread& s, const char* pszFormat, double nGoal,
         bool bHigher, const std::string& sNote) {
    std::string sResult = "";
    std::string sGoal = "";
    // Without any value there is nothing to judge, so a goal is not printed either.
    if (s.n == 0) {
        sResult = "not measured";
    } else if (nGoal >= 0) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%s %g", bHigher ? ">=" : "<=", nGoal);
        sGoal = sz;
        // Only the median is compared: 0.95 [0.85-1.02] meets a goal of >= 0.9 although its lowest
        // repetition does not.
        bool bMet = bHigher ? s.nMedian >= nGoal : s.nMedian <= nGoal;
        sResult = bMet ? "met" : "MISSED";
        g_bAllMet = g_bAllMet && bMet;
    }
    std::printf("  %-56s %-26s %-8s %-7s %s\n", sFigure.c_str(),
                s.n ? fmtSpread(s, pszFormat).c_str() : "-", sGoal.c_str(), sResult.c_str(),
                sNote.c_str());
    std::fflush(stdout);
}

// The text for the last column. When nothing worked it is the problem alone; when only some
// repetitions failed, the problem follows the medians, so a figure from fewer repetitions can be
// recognised.
std::string rates(const Comparison& c, const char* pszA, const char* pszB) {
    if (c.rateA.empty()) {
        return c.sProblem;
    }
    std::string s = std::string(pszA) + " " + fmtRate(spread(c.rateA).nMedian);
    if (!c.rateB.empty()) {
        s += ", " + std::string(pszB) + " " + fmtRate(spread(c.rateB).nMedian);
    }
    s += "/s";
    if (!c.sProblem.empty()) {
        s += " (" + c.sProblem + ")";
    }
    return s;
}

// Scales the count here, so --quick applies to all figures built this way. The window keeps its
// default of 64. A caller that needs an exact count sets nCount afterwards, as instructionTable()
// does.
Side side(const char* pszImpl, const char* pszMode, const char* pszTransport, long nCount,
          std::size_t nSize = 8, int nThreads = 1, int nProcesses = 1) {
    Side s;
    s.sImpl = pszImpl;
    s.sMode = pszMode;
    s.sTransport = pszTransport;
    s.nCount = scaled(nCount);
    s.nSize = nSize;
    s.nThreads = nThreads;
    s.nProcesses = nProcesses;
    return s;
}

void keptPipe(const char* pszLabel) {
    Comparison c =
        compare(side("kvnet", "kept", "pipe", 200000), side("raw", "kept", "pipe", 200000));
    row(pszLabel, spread(c.ratios), "%.2f", 0.9, true, rates(c, "kvnet", "raw"));
}

long readTotal(const std::string& sFile) {
    std::FILE* pFile = std::fopen(sFile.c_str(), "r");
    if (!pFile) {
        return -1;
    }
    char szLine[512];
    long n = -1;
    while (std::fgets(szLine, sizeof szLine, pFile)) {
        // A "summary:" line wins over "totals:" wherever it stands: totals are taken only while
        // nothing has been found, and a later summary replaces them. -1 means that neither was
        // there or the file could not be opened.
        if (std::strncmp(szLine, "summary:", 8) == 0 ||
            (n < 0 && std::strncmp(szLine, "totals:", 7) == 0)) {
            n = std::atol(szLine + (szLine[0] == 's' ? 8 : 7));
        }
    }
    std::fclose(pFile);
    return n;
}

// User-mode instructions per notification on one side: the difference of runs of n and 2n
// notifications, divided by n, so start-up and ending cancel.
double instructions(Side s, const std::string& sWhich, const std::string& sDir) {
    s.sTraced = sWhich;
    long nTotals[2] = {0, 0};
    long nBase = s.nCount;
    for (int k = 0; k < 2; ++k) {
        s.nCount = nBase * (k + 1);
        s.sTraceFile =
            sDir + "/callgrind." + s.sImpl + "." + s.sMode + "." + sWhich + "." + std::to_string(k);
        BlockResult r = runBlock(s);
        // Read after the block has ended and its processes were waited for, so callgrind has
        // finished the file. The rate is of no interest here, so a block without a stated problem
        // is accepted even when its rate came out as 0.
        nTotals[k] = r.bOk || r.sProblem.empty() ? readTotal(s.sTraceFile) : -1;
        if (nTotals[k] < 0) {
            std::fprintf(stderr, "callgrind %s %s %s: %s\n", s.sImpl.c_str(), s.sMode.c_str(),
                         sWhich.c_str(), r.sProblem.c_str());
            return -1;
        }
    }
    return static_cast<double>(nTotals[1] - nTotals[0]) / static_cast<double>(nBase);
}

void instructionTable(const std::string& sDir) {
    std::printf("\nuser-mode instructions per notification (callgrind, runs of n and 2n, pipe; "
                "goal: at most 3 times the baseline on each side)\n");
    std::printf("  %-10s %-9s %10s %10s %7s %-7s\n", "mode", "side", "kvnet", "baseline", "ratio",
                "goal");
    struct Mode {
        const char* pszMode;
        long n;
    };
    std::vector<Mode> modes = {Mode{"plain", 500}, Mode{"confirmed", 500}, Mode{"kept", 5000}};
    if (kHaveQueued) {
        // Beside the raw long-lived writer, one message per call, as kept.
        modes.push_back(Mode{"queued", 5000});
    }
    for (Mode m : modes) {
        for (const char* pszWhich : {"sink", "notifier"}) {
            Side k = side("kvnet", m.pszMode, "pipe", 0);
            Side b = side("raw", m.pszMode, "pipe", 0);
            // Sets the counts after side() has scaled them, so --quick does not change them: the
            // figures are counts of instructions and not times. Both sides must use the same n.
            k.nCount = b.nCount = m.n;
            double nKvnet = instructions(k, pszWhich, sDir);
            double nRaw = instructions(b, pszWhich, sDir);
            // A baseline of 0 is refused as well, because the ratio divides by it.
            if (nKvnet < 0 || nRaw <= 0) {
                std::printf("  %-10s %-9s %10s\n", m.pszMode, pszWhich, "not measured");
                g_bAllMet = false;
                continue;
            }
            bool bMet = nKvnet <= 3 * nRaw;
            g_bAllMet = g_bAllMet && bMet;
            std::printf("  %-10s %-9s %10.0f %10.0f %7.2f %-7s\n", m.pszMode, pszWhich, nKvnet,
                        nRaw, nKvnet / nRaw, bMet ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
}

// Removes the files of one directory and then the directory itself. It does not go into
// subdirectories; with one left inside, the final rmdir() would fail and the directory would stay.
void removeAll(const std::string& sDir) {
    if (DIR* pDir = ::opendir(sDir.c_str())) {
        while (dirent* pEntry = ::readdir(pDir)) {
            if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
                ::unlink((sDir + "/" + pEntry->d_name).c_str());
            }
        }
        ::closedir(pDir);
    }
    ::rmdir(sDir.c_str());
}

// Prepares the run in a fixed order, as the children inherit much of it: own path, cores,
// directory and environment come first, then the figures one after another, so that no two blocks
// compete for the cores. --only with a name skips the other figures.
int table(const std::string& sOnly) {
    char szPath[4096] = {};
    // readlink() adds no terminator, so the array is zeroed and its last byte held back.
    if (::readlink("/proc/self/exe", szPath, sizeof szPath - 1) <= 0) {
        std::perror("readlink");
        return 1;
    }
    g_sSelf = szPath;
    if (g_sTool.empty()) {
        // The build tree's kvnet beside bench/.
        g_sTool = g_sSelf.substr(0, g_sSelf.rfind('/')) + "/../tools/kvnet";
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int n = 0; n < CPU_SETSIZE; ++n) {
        if (CPU_ISSET(n, &set)) {
            cores.push_back(n);
        }
    }
    // The first allowed core is the sink's and the others are the notifiers'. With only one
    // allowed, both get the same, and the heading says so.
    g_nSinkCore = cores.front();
    g_senderCores.assign(cores.begin() + (cores.size() > 1 ? 1 : 0), cores.end());
    // The driver itself keeps off the sink's core: it reads the kvnet sink's line per
    // notification while that sink runs.
    cpu_set_t driverSet;
    CPU_ZERO(&driverSet);
    for (int n : g_senderCores) {
        CPU_SET(n, &driverSet);
    }
    ::sched_setaffinity(0, sizeof driverSet, &driverSet);
    const char* pszBase = std::getenv("TMPDIR");
    std::string sTemplate =
        std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/kvsettle.XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, terminated copy of the text.
    std::vector<char> dir(sTemplate.begin(), sTemplate.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string sDir = dir.data();
    ::chmod(sDir.c_str(), 0770);
    // Must come before the first block: the children inherit it, and pipeDir() reads it in sink
    // and notifier alike.
    setenv("KVNET_PIPE_DIR", sDir.c_str(), 1);

    std::printf("cores: sink on %d, notifiers on %s%s; %d repetitions of A B B A blocks\n",
                g_nSinkCore, coreList(g_senderCores).c_str(),
                cores.size() > 1 ? "" : " (one core allowed: sink and notifiers share it)",
                g_nRepetitions);
    std::printf("  %-56s %-26s %-8s %-7s %s\n", "figure", "median [range]", "goal", "result",
                "medians of the rates");
    auto want = [&](const char* pszName) { return sOnly.empty() || sOnly == pszName; };
    const std::size_t kMiB = 1u << 20;

    if (want("kept-pipe")) {
        keptPipe("kept, one sender, pipe / raw long-lived");
    }
    if (want("kept-tcp")) {
        Comparison c =
            compare(side("kvnet", "kept", "tcp", 100000), side("raw", "kept", "tcp", 100000));
        row("kept, one sender, TCP / raw long-lived", spread(c.ratios), "%.2f", -1, true,
            rates(c, "kvnet", "raw"));
    }
    if (want("kept-threads")) {
        Comparison c = compare(side("kvnet", "kept", "pipe", 200000, 8, 8),
                               side("kvnet", "kept", "pipe", 200000));
        row("kept, pipe, 8 threads on one proxy / 1 thread", spread(c.ratios), "%.2f", 1.0, true,
            rates(c, "8 threads", "1 thread"));
        // Here the second 8 is the number of messages per write and not of threads, as the side is
        // rawbatch.
        Side batch = side("rawbatch", "kept", "pipe", 200000, 8, 8);
        Comparison d = compare(side("kvnet", "kept", "pipe", 200000, 8, 8), batch);
        row("kept, pipe, 8 threads / raw batched (8 per write)", spread(d.ratios), "%.2f", -1, true,
            rates(d, "kvnet", "raw"));
    }
    if (want("confirmed")) {
        for (const char* pszTransport : {"pipe", "tcp"}) {
            Comparison c = compare(side("kvnet", "confirmed", pszTransport, 10000),
                                   side("raw", "confirmed", pszTransport, 10000));
            row(std::string("confirmed, ") + (pszTransport[0] == 'p' ? "pipe" : "TCP") +
                    " / raw ping-pong",
                spread(c.ratios), "%.2f", 0.9, true, rates(c, "kvnet", "raw"));
        }
    }
    if (want("plain-tcp")) {
        Comparison c = compare(side("kvnet", "plain", "tcp", 16000, 8, 1, 8),
                               side("raw", "plain", "tcp", 16000, 8, 1, 8));
        row("plain, TCP, 8 notifier processes / raw", spread(c.ratios), "%.2f", 0.9, true,
            rates(c, "kvnet", "raw"));
    }
    // Declared outside the branch because the memory figure uses the growth measured in the 16 MiB
    // comparison. That is why --only=memory runs the content figures too.
    Comparison big;
    if (want("contents") || want("memory")) {
        // The rates count notifications, but both sides send contents of the same size, so the
        // ratio is also that of the bytes per second.
        Comparison c = compare(side("kvnet", "plain", "pipe", 1000, kMiB),
                               side("raw", "plain", "pipe", 1000, kMiB));
        row("plain, pipe, 1 MiB contents, bytes/s / raw", spread(c.ratios), "%.3f", 0.8, true,
            rates(c, "kvnet", "raw") + " (notifications)");
        big = compare(side("kvnet", "plain", "pipe", 40, 16 * kMiB),
                      side("raw", "plain", "pipe", 40, 16 * kMiB));
        row("plain, pipe, 16 MiB contents, bytes/s / raw", spread(big.ratios), "%.3f", 0.8, true,
            rates(big, "kvnet", "raw") + " (notifications)");
    }
    if (want("memory")) {
        // Plain: one notifier, so one 16 MiB message in flight at a time.
        std::vector<double> plain;
        for (double n : big.growthA) {
            // growthA is in KiB, hence the 1024. A growth of 20,480 KiB over a message of 16 MiB
            // and 8 bytes gives 1.25, which is within the goal of 1.5.
            plain.push_back(n * 1024 / static_cast<double>(16 * kMiB + 8));
        }
        row("sink peak resident above idle / bytes in flight, plain", spread(plain), "%.2f", 1.5,
            false, "16 MiB contents, one at a time");
        // Kept: 16 MiB contents on one kept connection; the sink takes one message at a time.
        Side kept = side("kvnet", "kept", "pipe", 40, 16 * kMiB);
        Comparison c = alone(kept);
        std::vector<double> ratios;
        for (double n : c.growthA) {
            ratios.push_back(n * 1024 / static_cast<double>(16 * kMiB + 20));
        }
        row("sink peak resident above idle / bytes in flight, kept", spread(ratios), "%.2f", 1.5,
            false,
            "16 MiB contents, one sender" + (c.sProblem.empty() ? "" : " (" + c.sProblem + ")"));
    }
    if (want("queued")) {
        for (const char* pszTransport : {"pipe", "tcp"}) {
            std::string sName = std::string("queued, one sender, ") +
                                (pszTransport[0] == 'p' ? "pipe" : "TCP") + " / ZeroMQ " +
                                (pszTransport[0] == 'p' ? "ipc" : "TCP");
            if (!kHaveZmq) {
                row(sName, Spread{}, "%.2f", -1, true, "not measured: libzmq3-dev missing");
                continue;
            }
            Side zmq = side("zmq", "plain", pszTransport, 1000000);
            if (kHaveQueued) {
                Comparison c = compare(side("kvnet", "queued", pszTransport, 1000000), zmq);
                row(sName, spread(c.ratios), "%.2f", 1.0, true, rates(c, "kvnet", "ZeroMQ"));
            } else {
                Comparison c = alone(zmq);
                row(sName, Spread{}, "%.2f", -1, true,
                    "library: not built yet; ZeroMQ " + fmtSpread(spread(c.rateA), "%.0f") + "/s" +
                        (c.sProblem.empty() ? "" : " (" + c.sProblem + ")"));
            }
        }
        // D-Bus signals through the run's own bus daemon: a reference, no goal.
        const char* pszBus = "queued, one sender, pipe / D-Bus signals (private bus)";
        if (!kHaveDbus) {
            // The daemon is started by this very test, and only when D-Bus support was compiled
            // in. Each path that gets past it has to reach stopBus().
            row(pszBus, Spread{}, "%.2f", -1, true, "not measured: libdbus-1-dev missing");
        } else if (!startBus(sDir)) {
            row(pszBus, Spread{}, "%.2f", -1, true, "not measured: no dbus-daemon");
        } else {
            // The transport "bus" is only a label; the D-Bus sink and sender take their address
            // from the environment.
            Side dbus = side("dbus", "plain", "bus", 100000);
            if (kHaveQueued) {
                Comparison c = compare(side("kvnet", "queued", "pipe", 100000), dbus);
                row(pszBus, spread(c.ratios), "%.2f", -1, true, rates(c, "kvnet", "D-Bus"));
            } else {
                Comparison c = alone(dbus);
                row(pszBus, Spread{}, "%.2f", -1, true,
                    "library: not built yet; D-Bus " + fmtSpread(spread(c.rateA), "%.0f") + "/s" +
                        (c.sProblem.empty() ? "" : " (" + c.sProblem + ")"));
            }
            // Stopped before the next figure, since the daemon shares the notifiers' cores.
            stopBus();
        }
        if (kHaveQueued) {
            Comparison c = compare(side("kvnet", "queued", "pipe", 200000),
                                   side("rawqueue", "queued", "pipe", 200000));
            row("queued, pipe / raw batched (the window's room per write)", spread(c.ratios),
                "%.2f", -1, true, rates(c, "kvnet", "raw"));
        }
    }
    if (want("notify-keep")) {
        const char* pszName = "kvnet notify --keep / a connection each (pipe)";
        // Checked beforehand so that a missing tool gives one clear row instead of a failed start
        // in every block.
        if (::access(g_sTool.c_str(), X_OK) != 0) {
            row(pszName, Spread{}, "%.2f", -1, true, "not measured: no kvnet tool at " + g_sTool);
        } else {
            Comparison c =
                compare(side("tool", "keep", "pipe", 20000), side("tool", "each", "pipe", 20000));
            row(pszName, spread(c.ratios), "%.2f", 3.0, true,
                rates(c, "--keep", "each") + ", " + std::to_string(scaled(20000)) + " ids");
        }
    }
    if (sOnly.empty()) {
        // Repeats the first figure after all the others. If the two rows differ clearly, the
        // machine changed during the run, and the rows between them deserve the same doubt.
        keptPipe("kept, one sender, pipe / raw long-lived (again, at the end)");
    }
    if ((sOnly.empty() || sOnly == "instructions") && !g_sValgrind.empty()) {
        instructionTable(sDir);
    } else if (sOnly.empty()) {
        std::printf("\n(valgrind not installed: instructions per notification not counted)\n");
    }
    // Takes away what the blocks left in the directory: sockets, callgrind output and the bus
    // configuration.
    removeAll(sDir);
    std::fflush(stdout);
    return 0;
}

} // namespace

// One program in three roles. --sink and --send act as soon as they are met and end the process,
// so they must come before any other argument that matters; the remaining options are gathered
// first and lead to table(). Exit code 2 stands for wrong arguments.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string sOnly;
    bool bTable = false;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--sink=", 0) == 0) {
            std::vector<std::string> p = split(s.substr(7), ',');
            if (p.size() < 5) {
                return 2;
            }
            SinkSpec spec{p[0], p[1], p[2], std::atol(p[3].c_str()),
                          static_cast<std::size_t>(std::atol(p[4].c_str()))};
            if (spec.sImpl == "kvnet") {
                // None of the sink functions returns, so control gets past a matching test only
                // when it failed. What is left, including a name that is not known, goes to
                // rawSink().
                kvnetSink(spec);
            }
#ifdef KVBENCH_HAVE_ZMQ
            if (spec.sImpl == "zmq") {
                zmqSink(spec);
            }
#endif
#ifdef KVBENCH_HAVE_DBUS
            if (spec.sImpl == "dbus") {
                dbusSink(spec);
            }
#endif
            rawSink(spec);
        }
        if (s.rfind("--send=", 0) == 0) {
            std::vector<std::string> p = split(s.substr(7), ',');
            if (p.size() < 9) {
                return 2;
            }
            SendSpec spec{p[0],
                          p[1],
                          p[2],
                          std::atol(p[3].c_str()),
                          static_cast<std::size_t>(std::atol(p[4].c_str())),
                          std::atoi(p[5].c_str()),
                          std::atoi(p[6].c_str()),
                          p[7],
                          std::atoi(p[8].c_str())};
            // Catches what kvnetSend() does not handle itself, such as an exception while the
            // proxy is set up. No "sent" line is printed then, and the driver takes its absence
            // for an error.
            try {
                if (spec.sImpl == "kvnet") {
                    return kvnetSend(spec);
                }
#ifdef KVBENCH_HAVE_ZMQ
                if (spec.sImpl == "zmq") {
                    return zmqSend(spec);
                }
#endif
#ifdef KVBENCH_HAVE_DBUS
                if (spec.sImpl == "dbus") {
                    return dbusSend(spec);
                }
#endif
                return rawSend(spec);
            } catch (const KovaSupport::KovaException& e) {
                std::fprintf(stderr, "notifier: %s (%d)\n", e.getText().c_str(), e.getCode());
                return 1;
            }
        }
        if (s == "--table") {
            bTable = true;
        } else if (s == "--quick") {
            // Options apply in the order given: --quick followed by --repetitions=5 runs 5 short
            // repetitions, while the other way round gives 3.
            g_nRepetitions = 3;
            g_nScale = 0.25;
        } else if (s.rfind("--only=", 0) == 0) {
            sOnly = s.substr(7);
        } else if (s.rfind("--tool=", 0) == 0) {
            g_sTool = s.substr(7);
        } else if (s.rfind("--valgrind=", 0) == 0) {
            g_sValgrind = s.substr(11);
        } else if (s.rfind("--repetitions=", 0) == 0) {
            // Text that is not a number reads as 0 and is raised to 1, so at least one repetition
            // is run.
            g_nRepetitions = std::max(1, std::atoi(s.c_str() + 14));
        } else {
            std::fprintf(stderr, "kvnet_settle_bench: unknown argument %s\n", s.c_str());
            return 2;
        }
    }
    if (!bTable) {
        std::fprintf(stderr, "usage: kvnet_settle_bench --table [--quick] [--only=NAME] "
                             "[--valgrind=PATH] [--tool=PATH] [--repetitions=N]\n");
        return 2;
    }
    return table(sOnly);
}
