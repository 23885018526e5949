// The sending UDP connection: what one transmit puts on the wire, and the destinations it
// refuses instead of sending somewhere else.
#include "KovaUDPSocketConnection.hpp"

#include "TestSupport.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace KovaNet;

namespace {

// A plain UDP socket on 127.0.0.1 with a port the system picked.
class RawReceiver {
public:
    RawReceiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof address;
        if (m_fd == -1 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), nLen) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLen) != 0) {
            ADD_FAILURE() << "receiver socket: " << errno;
        }
        m_nPort = ntohs(address.sin_port);
    }
    ~RawReceiver() { ::close(m_fd); }
    int port() const { return m_nPort; }

    // The next datagram, or nothing when none arrives in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        char buffer[70000];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Sends a marker and checks that it is the next datagram here: whatever a failed
    // transmit may have sent would have arrived before it.
    void expectNothingBeforeMarker() {
        KovaUDPSocketConnection marker("127.0.0.1", m_nPort, false);
        marker.transfer(static_cast<short>(0x4D4B));
        ASSERT_TRUE(marker.transmit());
        auto datagram = next();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(kvtest::hex(*datagram), "4d 4b");
    }

private:
    int m_fd;
    int m_nPort;
};

// Opens the conversion of destinations to the tests.
class Destination : public KovaUDPSocketConnection {
public:
    using KovaUDPSocketConnection::resolveDestination;
};

} // namespace

TEST(UDPConnection, TypedValuesTravelAsOneDatagramAndStayInTheBuffer) {
    RawReceiver receiver;
    // Only the low 16 bits of the port are used.
    KovaUDPSocketConnection connection("127.0.0.1", receiver.port() + 0x10000, false);
    connection.transfer(258L);
    connection.transfer(static_cast<short>(-2));
    connection.transfer(KovaString("abc"));
    connection.transferACK();
    const std::string first = "00 00 01 02 00 00 00 00 ff fe 00 00 00 03 61 62 63 00 01 00 00";

    ASSERT_TRUE(connection.transmit());
    auto datagram = receiver.next();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(kvtest::hex(*datagram), first);

    // The buffer is not emptied: a second transmit repeats it with what was added since.
    connection.transfer(7);
    ASSERT_TRUE(connection.transmit());
    datagram = receiver.next();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(kvtest::hex(*datagram), first + " 00 00 00 07");
}

TEST(UDPConnection, NothingWrittenIsNotSent) {
    RawReceiver receiver;
    kvtest::LogCapture log(1);
    KovaUDPSocketConnection connection("127.0.0.1", receiver.port(), false);
    ASSERT_EQ(connection.size(), -1);
    EXPECT_FALSE(connection.transmit());
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 1);
    EXPECT_EQ(
        records[0].second.rfind("KovaUDPSocketConnection::transmit: failed to send data (rc:", 0),
        0u)
        << records[0].second;
    receiver.expectNothingBeforeMarker();
}

TEST(UDPConnection, OversizedDatagramFailsInTheSend) {
    RawReceiver receiver;
    kvtest::LogCapture log(1);
    KovaUDPSocketConnection connection("127.0.0.1", receiver.port(), false);
    std::string big(65508, 'x');
    long nError = 0;
    connection.transfer(big.data(), static_cast<long>(big.size()), &nError);
    ASSERT_EQ(nError, 0);
    EXPECT_FALSE(connection.transmit());
    EXPECT_TRUE(log.contains("KovaUDPSocketConnection::transmit: failed to send data (rc:" +
                             std::to_string(EMSGSIZE) + ") to 127.0.0.1"));
    receiver.expectNothingBeforeMarker();
}

TEST(UDPConnection, DestinationConversion) {
    struct Case {
        std::string sHost;
        bool bValid;
        uint32_t nAddress; // host byte order
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"127.1", true, 0x7F000001}, // the short forms stay accepted
        {"localhost", true, 0x7F000001},
        // Written out, the broadcast address is taken as such.
        {"255.255.255.255", true, 0xFFFFFFFF},
        // Mistyped addresses are refused rather than broadcast.
        {"10.0.0.256", false, 0},
        {"1.2.3.4.5", false, 0},
        {"10..0.1", false, 0},
        {"1.2.3.4.", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        // A label longer than 63 characters: the resolver refuses it without a name server.
        {std::string(64, 'a') + ".invalid", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("host '" + c.sHost + "'");
        uint32_t nAddress = 0x12345678;
        KovaString sReason;
        bool bValid = Destination::resolveDestination(c.sHost, nAddress, sReason);
        EXPECT_EQ(bValid, c.bValid);
        if (c.bValid) {
            EXPECT_EQ(ntohl(nAddress), c.nAddress);
        } else {
            EXPECT_FALSE(sReason.empty());
        }
    }
}

TEST(UDPConnection, UnusableDestinationFailsAndSendsNothing) {
    struct Case {
        std::string sHost;
        std::string sRecord;
    };
    const Case cases[] = {
        {std::string(64, 'b') + ".invalid",
         "KovaUDPSocketConnection::transmit: unable to resolve host name "},
        {"127.0.0.256", "KovaUDPSocketConnection::transmit: invalid address "},
        {"", "KovaUDPSocketConnection::transmit: invalid address "},
    };
    RawReceiver receiver;
    int nDescriptors = kvtest::openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE("host '" + c.sHost + "'");
        // Never let a destination that the conversion would accept reach the send below.
        uint32_t nAddress = 0;
        KovaString sReason;
        ASSERT_FALSE(Destination::resolveDestination(c.sHost, nAddress, sReason));

        kvtest::LogCapture log(9);
        KovaUDPSocketConnection connection(c.sHost, receiver.port(), false);
        connection.transfer(static_cast<short>(1));
        EXPECT_FALSE(connection.transmit());
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, 1);
        EXPECT_EQ(records[0].second, c.sRecord + c.sHost);
        receiver.expectNothingBeforeMarker();
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nDescriptors);
}
