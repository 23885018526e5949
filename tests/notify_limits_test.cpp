// What a notifier refuses and how long it may take: ports that are not ports, broadcast and
// multicast destinations (checked in a network namespace of their own), and the deadline of one
// notification against sinks that never accept or never read.
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

using kvtest::Fd;
using kvtest::readable;

// A socket bound to 127.0.0.1 on a port of the system's choosing.
int boundInet(int nType, int& nPort, in_addr_t nAddress = htonl(INADDR_LOOPBACK)) {
    int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = nAddress;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t nLen = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    nPort = ntohs(addr.sin_port);
    return fd;
}

// The error code of one notification, 0 when it went out.
int notifyCode(KovaProxyDependent& proxy) {
    try {
        proxy.remoteNotify(KovaNotification(7));
        return 0;
    } catch (const KovaException& e) {
        return e.getCode();
    }
}

// Content too large for any socket buffer, so that a peer that never reads stalls the write.
class BigContentProxy : public KovaProxyDependent {
public:
    using KovaProxyDependent::KovaProxyDependent;
    void addContent(KovaConnection& client, const KovaNotification&) override {
        client.transfer(KovaString(32 << 20, 'x'));
    }
};

} // namespace

TEST(NotifyAddress, PortMustBeAWholeNumberFromOneTo65535) {
    int nPort = 0;
    Fd listener(boundInet(SOCK_STREAM, nPort));
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    int nUdpPort = 0;
    Fd datagrams(boundInet(SOCK_DGRAM, nUdpPort));
    const std::string sTcp = "socket:127.0.0.1:";
    const std::string sUdp = "udp:127.0.0.1:";
    // Each would have reached the listening port (or port 0, or 127) if read like strtol.
    const std::string bad[] = {
        sTcp + std::to_string(nPort + 65536),
        sTcp + std::to_string(nPort) + "x",
        sTcp + std::to_string(nPort) + ".9",
        sTcp + " " + std::to_string(nPort),
        sTcp + "+" + std::to_string(nPort),
        sTcp + "0",
        sTcp,
        "socket:127.0.0.1",
        sTcp + "abc",
        sTcp + "-1",
        sUdp + std::to_string(nUdpPort + 65536),
        sUdp + std::to_string(nUdpPort) + "x",
        "ssl:127.0.0.1:" + std::to_string(nPort) + "x",
    };
    for (const std::string& sAddress : bad) {
        // Constructing the proxy never fails; the notification is refused.
        KovaProxyDependent proxy(sAddress, 3);
        EXPECT_EQ(notifyCode(proxy), EINVAL) << sAddress;
    }
    EXPECT_FALSE(readable(listener.get(), 0)) << "a refused address was connected to";
    EXPECT_FALSE(readable(datagrams.get(), 0)) << "a refused address was sent to";

    KovaProxyDependent good(sTcp + std::to_string(nPort), 3);
    EXPECT_EQ(notifyCode(good), 0);
    EXPECT_TRUE(readable(listener.get(), 10000));
}

// Runs in a child process in a network namespace of its own, with only the loopback interface:
// a notifier that did broadcast could reach nothing but that namespace.
TEST(NotifyAddress, NeverSendsToBroadcastOrMulticast) {
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            _exit(77);
        }
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr = {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
            _exit(77);
        }
        ::close(s);
        int nFailures = 0;
        // Listens on every address of the namespace, so a broadcast on it would arrive here.
        int nPort = 0;
        Fd receiver(boundInet(SOCK_DGRAM, nPort, htonl(INADDR_ANY)));
        const std::string sPort = std::to_string(nPort);
        for (const char* pszHost :
             {"255.255.255.255", "127.255.255.255", "224.0.0.1", "239.1.2.3"}) {
            KovaProxyDependent proxy(std::string("udp:") + pszHost + ":" + sPort, 3);
            proxy.setDelivery(KovaProxyDependent::DeliveryConfirmed);
            int nCode = notifyCode(proxy);
            if (nCode != EACCES) {
                std::fprintf(stderr, "%s: code %d, not EACCES\n", pszHost, nCode);
                ++nFailures;
            }
        }
        if (readable(receiver.get(), 0)) {
            std::fprintf(stderr, "a broadcast or multicast datagram went out\n");
            ++nFailures;
        }
#ifdef KVNET_TOOL
        // kvnet notify refuses them too.
        for (const char* pszHost : {"255.255.255.255", "127.255.255.255", "224.0.0.1"}) {
            std::string sAddress = std::string("udp:") + pszHost + ":" + sPort;
            pid_t tool = ::fork();
            if (tool == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl(KVNET_TOOL, KVNET_TOOL, "notify", sAddress.c_str(), "3", nullptr);
                _exit(127);
            }
            int nToolStatus = 0;
            if (tool < 0 || ::waitpid(tool, &nToolStatus, 0) != tool || !WIFEXITED(nToolStatus) ||
                WEXITSTATUS(nToolStatus) != 1) {
                std::fprintf(stderr, "kvnet notify %s: status %d, not 1\n", sAddress.c_str(),
                             nToolStatus);
                ++nFailures;
            }
        }
        if (readable(receiver.get(), 0)) {
            std::fprintf(stderr, "kvnet notify sent a broadcast or multicast datagram\n");
            ++nFailures;
        }
#endif
        // The same receiver does get a notification to its own address.
        KovaProxyDependent direct("udp:127.0.0.1:" + sPort, 3);
        if (notifyCode(direct) != 0 || !readable(receiver.get(), 10000)) {
            std::fprintf(stderr, "the direct datagram did not arrive\n");
            ++nFailures;
        }
        _exit(nFailures == 0 ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 77) {
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

namespace {

// A sink that never accepts (a full queue of waiting clients) or accepts and never reads.
class StalledSink {
public:
    virtual ~StalledSink() = default;
    virtual std::string address() const = 0;
};

class StalledPipeSink : public StalledSink {
public:
    explicit StalledPipeSink(bool bFullQueue)
        : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()),
          m_listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string sPath = m_dir.dir() + "stalled";
        sPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener.get(), bFullQueue ? 0 : 16) != 0) {
            throw std::runtime_error("pipe listen failed");
        }
        if (bFullQueue) {
            // A queue of length 0 holds one waiting client; this one fills it.
            m_filler = std::make_unique<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(m_filler->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                throw std::runtime_error("filler connect failed");
            }
        }
    }
    std::string address() const override { return "pipe:stalled"; }

private:
    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    Fd m_listener;
    std::unique_ptr<Fd> m_filler;
};

class StalledTcpSink : public StalledSink {
public:
    explicit StalledTcpSink(bool bFullQueue) : m_listener(boundInet(SOCK_STREAM, m_nPort)) {
        if (::listen(m_listener.get(), bFullQueue ? 0 : 16) != 0) {
            throw std::runtime_error("listen failed");
        }
        if (bFullQueue) {
            // Fills the accept queue of length 0; later handshakes are not answered.
            m_filler = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
            if (::connect(m_filler->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                throw std::runtime_error("filler connect failed");
            }
        }
    }
    std::string address() const override { return "socket:127.0.0.1:" + std::to_string(m_nPort); }

private:
    int m_nPort = 0;
    Fd m_listener;
    std::unique_ptr<Fd> m_filler;
};

} // namespace

TEST(NotifyDeadline, StalledSinkEndsInTimedOutWithinTheDeadline) {
    struct Case {
        const char* pszTransport;
        bool bFullQueue; // else the sink takes the connection and never reads
        KovaProxyDependent::Delivery eDelivery;
        bool bBig; // content that no socket buffer holds, else the base content
    };
    const Case cases[] = {
        {"pipe", true, KovaProxyDependent::DeliveryPlain, true},
        {"pipe", false, KovaProxyDependent::DeliveryPlain, true},
        {"socket", true, KovaProxyDependent::DeliveryPlain, true},
        {"socket", false, KovaProxyDependent::DeliveryPlain, true},
        {"pipe", true, KovaProxyDependent::DeliveryKept, false},
        {"socket", true, KovaProxyDependent::DeliveryConfirmed, false},
        // The connect that does not wait finds no room; the bounded one must still end it.
        {"pipe", true, KovaProxyDependent::DeliveryConfirmed, false},
        // Sent, and no answer comes: the outcome is unknown.
        {"pipe", false, KovaProxyDependent::DeliveryConfirmed, false},
        {"socket", false, KovaProxyDependent::DeliveryKept, false},
    };
    constexpr int kDeadlineMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszTransport) + (c.bFullQueue ? " full queue" : " no reads") +
                     " delivery " + std::to_string(c.eDelivery) + (c.bBig ? " big" : ""));
        std::unique_ptr<StalledSink> sink;
        if (std::string(c.pszTransport) == "pipe") {
            sink = std::make_unique<StalledPipeSink>(c.bFullQueue);
        } else {
            sink = std::make_unique<StalledTcpSink>(c.bFullQueue);
        }
        KovaSmartPointer<KovaProxyDependent> spProxy(
            c.bBig ? new BigContentProxy(sink->address(), 3)
                   : new KovaProxyDependent(sink->address(), 3));
        spProxy->setDeadline(kDeadlineMs);
        spProxy->setDelivery(c.eDelivery);
        int nDescriptors = kvtest::openDescriptorCount();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(notifyCode(*spProxy), ETIMEDOUT);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs - 20));
        // Bounded by the deadline, not by the system's connect time-out of minutes.
        EXPECT_LT(elapsed, std::chrono::seconds(5));
        // A plain content cut short stays open, held by the library's closer, so that a sink
        // does not take the part as the whole.
        bool bHeld = !c.bFullQueue && c.bBig;
        EXPECT_EQ(kvtest::openDescriptorCount(), nDescriptors + (bHeld ? 1 : 0));
    }
}

TEST(NotifyDeadline, DefaultIsTenSecondsAndBelowOneIsRefused) {
    KovaProxyDependent proxy("pipe:x", 3);
    EXPECT_EQ(proxy.getDeadline(), 10000);
    EXPECT_EQ(proxy.getWindow(), 64);
    for (int nBad : {0, -1}) {
        EXPECT_THROW(proxy.setDeadline(nBad), KovaException);
        EXPECT_THROW(proxy.setWindow(nBad), KovaException);
    }
    EXPECT_EQ(proxy.getDeadline(), 10000);
}
