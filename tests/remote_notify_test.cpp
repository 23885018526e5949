// remoteNotify over each transport to a raw reader: the exact bytes of the notification, the
// connection closed afterwards, and the failures that reach the caller.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

constexpr int kTimeoutMs = 10000;

// Handle 3 and notification id 7 with the base content.
const char kBase3And7[] = "00 00 00 03 00 00 00 00 00 00 00 07 00 00 00 00";

using kvtest::Fd;
using kvtest::readable;

// Everything until the peer closes; a stall fails the test instead of hanging it.
std::string readToEnd(int fd) {
    std::string sData;
    char buf[4096];
    for (;;) {
        if (!readable(fd, kTimeoutMs)) {
            ADD_FAILURE() << "the notifier did not close its connection";
            return sData;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return sData;
        }
        sData.append(buf, static_cast<std::size_t>(n));
    }
}

int boundInetSocket(int nType, sockaddr_in& addr) {
    int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t nLen = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    return fd;
}

// A reader for one transport: the address to notify, and the bytes of one notification.
class RawReader {
public:
    virtual ~RawReader() = default;
    virtual std::string address() const = 0;
    virtual std::string readOne() = 0;
    // True when a notification (or a connection) is waiting.
    virtual bool pending() = 0;
};

class TcpReader : public RawReader {
public:
    TcpReader() : m_fd(boundInetSocket(SOCK_STREAM, m_addr)) { ::listen(m_fd.get(), 16); }
    std::string address() const override {
        return "socket:127.0.0.1:" + std::to_string(ntohs(m_addr.sin_port));
    }
    std::string readOne() override {
        if (!readable(m_fd.get(), kTimeoutMs)) {
            ADD_FAILURE() << "no connection arrived";
            return "";
        }
        Fd client(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return readToEnd(client.get());
    }
    bool pending() override { return readable(m_fd.get(), 0); }
    int port() const { return ntohs(m_addr.sin_port); }

private:
    sockaddr_in m_addr;
    Fd m_fd;
};

class UdpReader : public RawReader {
public:
    UdpReader() : m_fd(boundInetSocket(SOCK_DGRAM, m_addr)) {}
    std::string address() const override {
        return "udp:127.0.0.1:" + std::to_string(ntohs(m_addr.sin_port));
    }
    std::string readOne() override {
        if (!readable(m_fd.get(), kTimeoutMs)) {
            ADD_FAILURE() << "no datagram arrived";
            return "";
        }
        char buf[65536];
        ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    bool pending() override { return readable(m_fd.get(), 0); }

private:
    sockaddr_in m_addr;
    Fd m_fd;
};

// Listens where a pipe connection of that name looks, in a pipe directory of its own.
class PipeReader : public RawReader {
public:
    PipeReader()
        : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()),
          m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string sPath = m_dir.dir() + "pxintf1234";
        sPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd.get(), 16) != 0) {
            throw std::runtime_error("pipe listen failed");
        }
    }
    std::string address() const override { return "pipe:pxintf1234"; }
    std::string readOne() override {
        if (!readable(m_fd.get(), kTimeoutMs)) {
            ADD_FAILURE() << "no connection arrived";
            return "";
        }
        Fd client(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return readToEnd(client.get());
    }
    bool pending() override { return readable(m_fd.get(), 0); }

private:
    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    Fd m_fd;
};

// Sends a string and an int of its own after the handle.
class StringIntProxy : public KovaProxyDependent {
public:
    using KovaProxyDependent::KovaProxyDependent;
    void addContent(KovaConnection& client, const KovaNotification& notification) override {
        client.transfer(KovaString("hello"));
        client.transfer(notification.getId() * 6);
    }
};

std::unique_ptr<RawReader> makeReader(const std::string& sTransport) {
    if (sTransport == "pipe") {
        return std::make_unique<PipeReader>();
    }
    if (sTransport == "socket") {
        return std::make_unique<TcpReader>();
    }
    return std::make_unique<UdpReader>();
}

class RemoteNotify : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(RemoteNotify, WritesTheHandleAndTheContentExactly) {
    struct Case {
        long hDependent;
        int nNotification;
        bool bOwnContent;
        const char* pszWire;
    };
    const Case cases[] = {
        {3, 7, false, kBase3And7},
        // Only the low 32 bits of the handle travel.
        {(1L << 32) + 3, 7, false, kBase3And7},
        {-1, -2, false, "ff ff ff ff 00 00 00 00 ff ff ff fe 00 00 00 00"},
        {3, 7, true, "00 00 00 03 00 00 00 00 00 00 00 05 68 65 6c 6c 6f 00 00 00 2a"},
    };
    std::unique_ptr<RawReader> reader = makeReader(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hDependent) + (c.bOwnContent ? " own content" : ""));
        KovaSmartPointer<KovaProxyDependent> spProxy(
            c.bOwnContent ? new StringIntProxy(reader->address(), c.hDependent)
                          : new KovaProxyDependent(reader->address(), c.hDependent));
        spProxy->remoteNotify(KovaNotification(c.nNotification));
        std::string sBytes = reader->readOne();
        EXPECT_EQ(kvtest::hex(sBytes), c.pszWire);
        if (c.bOwnContent) {
            // What the receiving callback reads, in order.
            KovaBufferConnection received(sBytes.data(), static_cast<int>(sBytes.size()), "peer");
            EXPECT_EQ(received.receiveLong(), 3);
            EXPECT_EQ(received.receiveString(), "hello");
            EXPECT_EQ(received.receiveInt(), 42);
        }
    }
    // One notification, one message: nothing else arrived.
    EXPECT_FALSE(reader->pending());
}

TEST_P(RemoteNotify, AddressHoldingOnlyItsTypeIsOutOfRange) {
    std::unique_ptr<RawReader> reader = makeReader(GetParam());
    KovaProxyDependent proxy(GetParam(), 3);
    EXPECT_THROW(proxy.remoteNotify(KovaNotification(7)), std::out_of_range);
    EXPECT_FALSE(reader->pending());
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteNotify, ::testing::Values("pipe", "socket", "udp"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST(RemoteNotifyAddress, UnknownTypeDoesNothing) {
    TcpReader tcp;
    for (const std::string& sAddress :
         {"tcp:127.0.0.1:" + std::to_string(tcp.port()), std::string(), std::string("ud")}) {
        KovaProxyDependent proxy(sAddress, 3);
        EXPECT_NO_THROW(proxy.remoteNotify(KovaNotification(7))) << sAddress;
    }
    EXPECT_FALSE(tcp.pending());
    KovaProxyDependent ssl("ssl", 3);
    EXPECT_THROW(ssl.remoteNotify(KovaNotification(7)), std::out_of_range);
}

TEST(RemoteNotifyAddress, FailuresOfTheConnectionReachTheCaller) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    // Bound but not listening: a connection attempt is refused, and no one else can take the
    // port meanwhile.
    sockaddr_in addr;
    Fd refusing(boundInetSocket(SOCK_STREAM, addr));
    TcpReader sslPeer;
    struct Case {
        std::string sAddress;
        int nCode;
    };
    const Case cases[] = {
        {"socket:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), ECONNREFUSED},
        {"pipe:nobody-listens", ENOENT},
        // The SSL connection carries no data: the first write fails without a socket.
        {"ssl:127.0.0.1:" + std::to_string(sslPeer.port()), ENOTCONN},
    };
    int nDescriptors = kvtest::openDescriptorCount();
    for (const Case& c : cases) {
        KovaProxyDependent proxy(c.sAddress, 3);
        try {
            proxy.remoteNotify(KovaNotification(7));
            ADD_FAILURE() << c.sAddress << ": no exception";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), c.nCode) << c.sAddress << ": " << e.getText();
        }
    }
    EXPECT_FALSE(sslPeer.pending());
    // The failed connections were closed on the way out.
    EXPECT_EQ(kvtest::openDescriptorCount(), nDescriptors);
}

TEST(RemoteNotifyAddress, UnsendableDatagramIsNotAnError) {
    // The resolver refuses a label longer than 63 characters without asking a name server.
    KovaProxyDependent proxy("udp:" + std::string(64, 'a') + ".invalid:9", 3);
    EXPECT_NO_THROW(proxy.remoteNotify(KovaNotification(7)));
}
