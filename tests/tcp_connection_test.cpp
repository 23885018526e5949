// KovaSocketConnection: lazy connection, the typed exchange across processes, raw byte
// operations, the service request, and the failures of establishment and of a vanished peer.
#include "KovaException.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"
#include "TestSupport.hpp"
#include "tcp_test_util.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

using namespace KovaNet;
using KovaSupport::KovaException;
using tcptest::PendingAccept;

namespace {

// A DNS label may have at most 63 characters and the top-level name "invalid" is reserved, so this
// name cannot resolve on any network.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// A listening server with one client connected to it and the accepted end.
class ConnectedPair : public ::testing::Test {
protected:
    // The server is created with port 0, which lets the system choose one, so the port is asked
    // for only after waitForInit(). The accept is already pending when the client connects, and
    // wait.get() then delivers the other end. A failed ASSERT here keeps the test body from
    // running with a null connection.
    void SetUp() override {
        PendingAccept wait(m_server);
        m_server.waitForInit();
        m_nPort = m_server.getBoundPort();
        m_spClient = new KovaSocketConnection("127.0.0.1", m_nPort, false, false);
        m_spClient->establish();
        m_spAccepted = wait.get();
        ASSERT_TRUE(m_spAccepted);
    }

    KovaServerSocket m_server{0, 5, "127.0.0.1"};
    int m_nPort = 0;
    // Members are destroyed in reverse order, so both smart pointers let go of their connections
    // before the server is destroyed.
    KovaSmartPointer<KovaSocketConnection> m_spClient;
    KovaSmartPointer<KovaConnection> m_spAccepted;
};

// A bound socket that does not listen yet: connecting to it is refused until listen().
class ClosedPort {
public:
    // Binding to port 0 makes the system pick a free port, which getsockname then reads back.
    // Keeping the socket open reserves the port, so no other program can start listening there
    // during the test.
    ClosedPort() : m_nSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = tcptest::loopback("127.0.0.1", 0);
        socklen_t nLen = sizeof address;
        ::bind(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&address), &nLen);
        m_nPort = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(m_nSocket); }
    int port() const { return m_nPort; }
    int socket() const { return m_nSocket; }

private:
    int m_nSocket;
    int m_nPort;
};

// A negative nCode skips the check of the code. Whatever the reason for the failure, the
// connection must be left without a socket.
void expectEstablishFails(KovaSocketConnection& c, const std::string& sText, int nCode) {
    try {
        c.establish();
        ADD_FAILURE() << "establish succeeded";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), sText);
        if (nCode >= 0) {
            EXPECT_EQ(e.getCode(), nCode);
        }
    }
    EXPECT_EQ(c.getSocket(), nullptr) << "a failed establishment left its socket open";
}

} // namespace

TEST(SocketConnection, TypedExchangeWithAPeerProcess) {
    kvtest::ChildProcess peer(kvtest::binaryDir() + "/tcp_peer", {});
    std::string sPort;
    // The peer's first line is its port, so it must be read before a connection can be made.
    ASSERT_TRUE(peer.readLine(sPort));
    KovaSocketConnection c("127.0.0.1", std::stoi(sPort), false, false);
    // 258 is 0x0102: its two low bytes differ, so a wrong byte order would change the value.
    c.transfer(258);
    c.transfer(static_cast<short>(-2));
    c.transfer(-1L);
    c.transfer(true);
    c.transfer(KovaString("abc"));
    c.transfer(KovaString());
    std::string sSeen;
    ASSERT_TRUE(peer.readLine(sSeen));
    // The short keeps its sign, but -1L arrives as 4294967295, which is 2 to the power of 32 minus
    // 1: only the low 32 bits were sent.
    EXPECT_EQ(sSeen, "258 -2 4294967295 1 [abc] []");
    EXPECT_EQ(c.receiveShort(), 1);
    EXPECT_EQ(c.receiveShort(), 0);
    // 259 and "abc!" differ from the 258 and "abc" sent above, so a peer that merely echoed the
    // bytes would fail.
    EXPECT_EQ(c.receiveInt(), 259);
    EXPECT_EQ(c.receiveString(), "abc!");
    EXPECT_EQ(c.receiveLong(), 5) << "bits 32 to 63 do not travel";
    EXPECT_EQ(c.receiveShort(), 1);
    EXPECT_EQ(c.receiveShort(), -1);
    EXPECT_EQ(peer.wait(), 0) << peer.remainingOutput();
}

TEST(SocketConnection, ConstructionOpensNothingAndTheFirstUseConnects) {
    KovaServerSocket server(0, 5, "127.0.0.1");
    PendingAccept wait(server);
    server.waitForInit();
    // Counted once the server is listening, so later differences come from the client and the
    // accepted end alone.
    int nBefore = kvtest::openDescriptorCount();
    KovaSocketConnection c("127.0.0.1", server.getBoundPort(), false, false);
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
    EXPECT_EQ(c.getSocket(), nullptr);
    EXPECT_EQ(c.getServerName(), "") << "no socket has been asked yet";
    // This first use establishes the connection; establish() is not called by the test.
    c.transfer(5);
    ASSERT_NE(c.getSocket(), nullptr);
    EXPECT_EQ(c.getServerName(), "127.0.0.1");
    EXPECT_EQ(c.getPortName(), "0");
    KovaSmartPointer<KovaConnection> spAccepted = wait.get();
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 5);
    c.disconnect();
    EXPECT_EQ(c.getSocket(), nullptr);
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore + 1) << "only the accepted end is left";
}

TEST(SocketConnection, HostNamesAreLookedUpAndIdentifyLooksUpAddresses) {
    struct Case {
        const char* pszHost;
        bool bIdentify;
        const char* pszRecord; // the level-7 record, or null when none is written
    };
    const Case cases[] = {
        {"127.0.0.1", false, nullptr},
        {"127.0.0.1", true, "KovaSocketConnection::establish: connecting to: localhost:"},
        {"localhost", false, "KovaSocketConnection::establish: connecting to: localhost:"},
        {"localhost", true, "KovaSocketConnection::establish: connecting to: localhost:"},
    };
    KovaServerSocket server(0, 5, "127.0.0.1");
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.pszHost) + (tc.bIdentify ? " identify" : ""));
        kvtest::LogCapture log;
        // Each pass needs a pending accept of its own, since one accept serves one client; the
        // server is shared by all passes.
        PendingAccept wait(server);
        server.waitForInit();
        int nPort = server.getBoundPort();
        KovaSocketConnection c(tc.pszHost, nPort, false, tc.bIdentify);
        c.transfer(1);
        KovaSmartPointer<KovaConnection> spAccepted = wait.get();
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveInt(), 1);
        if (tc.pszRecord) {
            // has() compares the whole text, so the record must end with exactly this port.
            EXPECT_TRUE(log.has(tc.pszRecord + std::to_string(nPort)));
        } else {
            EXPECT_FALSE(log.contains("KovaSocketConnection::establish"));
        }
        // The leading '1' marks the numeric host, so the reverse lookup is expected in the second
        // case only.
        EXPECT_EQ(log.has("KovaSocketConnection::establish: using gethostbyaddr."),
                  tc.bIdentify && tc.pszHost[0] == '1');
    }
}

TEST(SocketConnection, UnresolvableHostFailsAlsoWithoutIdentify) {
    // Connecting to 0.0.0.0 instead would reach whatever listens on this host.
    for (bool bIdentify : {false, true}) {
        SCOPED_TRACE(bIdentify);
        int nBefore = kvtest::openDescriptorCount();
        KovaSocketConnection c(kUnresolvable, 1, false, bIdentify);
        try {
            c.establish();
            ADD_FAILURE() << "an unresolvable host was connected to";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getText(), "KovaSocketConnection::establish: could not find host.");
            // The code comes from the failed lookup and may differ between systems, so only its
            // being non-zero is checked.
            EXPECT_NE(e.getCode(), 0);
        }
        EXPECT_EQ(c.getSocket(), nullptr);
        EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
        long nError = 0;
        // Unlike establish(), the raw transfer does not throw: it returns 0 and reports the reason
        // through nError.
        EXPECT_EQ(c.transfer("x", 1, &nError), 0);
        EXPECT_NE(nError, 0);
    }
}

TEST(SocketConnection, RefusedConnectLeavesNoSocketAndTheNextUseTriesAgain) {
    ClosedPort port;
    KovaSocketConnection c("127.0.0.1", port.port(), false, false);
    expectEstablishFails(c, "KovaSocketConnection::establish: connection request failed.",
                         ECONNREFUSED);
    long nError = 0;
    EXPECT_EQ(c.transfer("x", 1, &nError), 0);
    EXPECT_EQ(nError, ECONNREFUSED);

    // The same socket starts to listen, so the port now takes connections. No accept is needed:
    // the kernel completes the handshake and queues the two bytes.
    ASSERT_EQ(::listen(port.socket(), 1), 0);
    EXPECT_EQ(c.transfer("xy", 2, &nError), 2);
    EXPECT_EQ(nError, 0);
}

TEST_F(ConnectedPair, WritingToAClosedPeerReportsAnErrorInsteadOfRaisingSigpipe) {
    m_spAccepted->disconnect();
    // The first write may still be taken by the local stack; a later one fails. A SIGPIPE
    // would end this test process here.
    long nError = 0;
    long nResult = 0;
    // Stops at the first error; the bound keeps the test from looping forever should no write
    // fail. A failed write on an existing connection gives -1, whereas a connection that cannot be
    // made gives 0.
    for (int i = 0; i < 100 && nError == 0; ++i) {
        nResult = m_spClient->transfer("data", 4, &nError);
    }
    EXPECT_EQ(nResult, -1);
    EXPECT_TRUE(nError == EPIPE || nError == ECONNRESET) << nError;
    try {
        m_spClient->transfer(1);
        ADD_FAILURE() << "a typed write to a closed peer succeeded";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
        // An earlier ECONNRESET has already been reported by the loop, so a further write on the
        // broken connection meets EPIPE.
        EXPECT_EQ(e.getCode(), EPIPE);
    }
}

TEST_F(ConnectedPair, PeerThatClosesMidValueFailsTheRead) {
    long nError = 0;
    // The length is passed explicitly because the bytes are nulls. The reader gets two of the four
    // bytes it needs and then the end of the stream, reported as ENOTCONN.
    ASSERT_EQ(m_spAccepted->transfer("\x00\x00", 2, &nError), 2);
    m_spAccepted->disconnect();
    try {
        m_spClient->receiveInt();
        ADD_FAILURE() << "half an int was read as a value";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), ENOTCONN);
    }
}

TEST_F(ConnectedPair, RawReceivePeekAndZeroLengths) {
    // Starts at -1 so that the 0 below proves that the call wrote it.
    long nError = -1;
    EXPECT_EQ(m_spClient->transfer("abc", 0, &nError), 0);
    EXPECT_EQ(nError, 0);
    ASSERT_EQ(m_spClient->transfer("abcdef", 6, &nError), 6);

    char buffer[16] = {};
    // Goes in as the room available and comes back as the number of bytes seen, which may be
    // anything from 1 to 3. Peeking consumes nothing, so the later receive starts at "a" again.
    int nSize = 3;
    int nPeekError = -1;
    ASSERT_TRUE(m_spAccepted->peekBytes(buffer, nSize, nPeekError));
    EXPECT_EQ(nPeekError, 0);
    ASSERT_GE(nSize, 1);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(nSize)), std::string("abc", nSize));

    EXPECT_EQ(m_spAccepted->receive(buffer, 0, &nError, true), 0);
    // Without waiting for all, one recv's worth comes back; then the rest, waiting for all.
    long n = m_spAccepted->receive(buffer, 16, &nError, false);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 6);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::string("abcdef", n));
    if (n < 6) {
        // TCP keeps no message boundaries, so the first call may bring only a part. With n = 4,
        // the missing "ef" is read to buffer + 4.
        EXPECT_EQ(m_spAccepted->receive(buffer + n, 6 - n, &nError, true), 6 - n);
    }
    EXPECT_EQ(std::string(buffer, 6), "abcdef");

    // Waiting for more than the peer sends before it closes: -1 and ENOTCONN.
    ASSERT_EQ(m_spClient->transfer("xy", 2, &nError), 2);
    m_spClient->disconnect();
    EXPECT_EQ(m_spAccepted->receive(buffer, 4, &nError, true), -1);
    EXPECT_EQ(nError, ENOTCONN);

    nSize = 4;
    // The failed receive has already consumed "xy", so the peek meets the end of the stream. An
    // orderly close gives false with error 0, which tells it apart from a real failure.
    EXPECT_FALSE(m_spAccepted->peekBytes(buffer, nSize, nPeekError));
    EXPECT_EQ(nSize, 0);
    EXPECT_EQ(nPeekError, 0);
}

TEST_F(ConnectedPair, AcceptedConnectionAfterDisconnectCannotReconnect) {
    m_spAccepted->disconnect();
    long nError = 0;
    // The transfer finds no socket and tries to connect like any other first use, but an accepted
    // connection has no address to connect to.
    EXPECT_EQ(m_spAccepted->transfer("x", 1, &nError), 0);
    EXPECT_NE(nError, 0) << "an empty name and port 0 cannot be connected to";
}

TEST(SocketConnection, ServiceRequestIsAcceptedOnlyByPlus) {
    struct Case {
        char cAnswer;
        bool bAccepted;
    };
    // The 'x' case shows that any answer other than '+' counts as a refusal, not just '-'.
    const Case cases[] = {{'+', true}, {'-', false}, {'x', false}};
    KovaServerSocket server(0, 5, "127.0.0.1");
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.cAnswer);
        PendingAccept wait(server);
        server.waitForInit();
        KovaSocketConnection c("127.0.0.1", server.getBoundPort(), false, false);
        // Must precede establish(), which sends the name and waits for the answer.
        c.setServiceName("svc");
        // The service is answered by a thread of its own, since establishment waits for it.
        std::future<std::string> service = std::async(std::launch::async, [&] {
            KovaSmartPointer<KovaConnection> spPeer = wait.get();
            if (!spPeer) {
                return std::string("no client");
            }
            char request[5] = {};
            long nError = 0;
            // Waits for all five bytes, so the answer is not sent before the whole request has
            // arrived.
            spPeer->receive(request, 5, &nError, true);
            spPeer->transfer(&tc.cAnswer, 1, &nError);
            return kvtest::hex(request, 5);
        });
        if (tc.bAccepted) {
            EXPECT_NO_THROW(c.establish());
            EXPECT_NE(c.getSocket(), nullptr);
        } else {
            // The connection itself worked and the service declined, so there is no system error
            // and the code is 0.
            expectEstablishFails(
                c, "KovaConnection::connectToService: connection to remote service failed.", 0);
        }
        ASSERT_EQ(service.wait_for(tcptest::kTimeout), std::future_status::ready);
        // The request is the name followed by carriage return and line feed: "svc" is 73 76 63,
        // then 0d 0a.
        EXPECT_EQ(service.get(), "73 76 63 0d 0a");
    }
}
