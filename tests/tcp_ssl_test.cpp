// The SSL classes without encryption: certificates are plain values, the SSL server socket
// never listens, and SSL connections carry no bytes (107).
#include "KovaCertificate.hpp"
#include "KovaException.hpp"
#include "KovaSSLServerSocket.hpp"
#include "KovaSSLSocketConnection.hpp"
#include "KovaServerSocket.hpp"
#include "TestSupport.hpp"
#include "tcp_test_util.hpp"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>

using namespace KovaNet;
using KovaSupport::KovaException;

// The type names "PEM" and "ASN1" are accepted but have no effect: toType gives 0 for them as for
// other text.
TEST(Certificate, TypesAreZeroAndCopiesCarryEveryField) {
    KovaCertificate a("cert.pem", "PEM", "key.pem", "ASN1");
    EXPECT_EQ(a.getFile(), "cert.pem");
    EXPECT_EQ(a.getKeyFile(), "key.pem");
    EXPECT_EQ(a.getType(), 0);
    EXPECT_EQ(a.getKeyType(), 0);
    EXPECT_EQ(KovaCertificate::toType("anything"), 0);

    KovaCertificate b(a);
    EXPECT_EQ(b.getFile(), "cert.pem");
    EXPECT_EQ(b.getKeyFile(), "key.pem");
    KovaCertificate c("x", "", "y", "");
    c = a;
    EXPECT_EQ(c.getFile(), "cert.pem");
    EXPECT_EQ(c.getKeyFile(), "key.pem");
    // Assigning through a reference to the same object checks that self-assignment does not lose
    // the fields.
    KovaCertificate& self = c;
    c = self;
    EXPECT_EQ(c.getFile(), "cert.pem");
    EXPECT_EQ(c.getKeyFile(), "key.pem");
}

TEST(SSLServerSocket, NeverListensAndNeverBlocks) {
    int nBefore = kvtest::openDescriptorCount();
    KovaSmartPointer<KovaSSLServerSocket> spServer(
        new KovaSSLServerSocket(0, KovaCertificate("c", "", "k", ""), 5, "127.0.0.1"));
    // A plain server's waitForInit blocks until the server listens. This one never does, so the
    // call has to return by itself; running it on another thread lets the test put a time limit on
    // it.
    std::future<void> init = std::async(std::launch::async, [&] { spServer->waitForInit(); });
    EXPECT_EQ(init.wait_for(tcptest::kTimeout), std::future_status::ready)
        << "waitForInit hangs on a server that cannot listen";
    EXPECT_FALSE(spServer->waitForClient(false));
    EXPECT_FALSE(spServer->waitForClient(true));
    EXPECT_EQ(spServer->getBoundPort(), 0);
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
    spServer->close();
}

// establish() succeeds without opening a socket, so the missing connection shows only when a value
// is moved. The typed calls then throw with ENOTCONN, which is 107 on Linux.
TEST(SSLSocketConnection, ByNameOpensNothingAndTypedWritesFailWith107) {
    int nBefore = kvtest::openDescriptorCount();
    KovaSSLSocketConnection c("127.0.0.1", 1, false);
    EXPECT_NO_THROW(c.establish());
    try {
        c.transfer(1);
        ADD_FAILURE() << "an SSL connection carried a value";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
        EXPECT_EQ(e.getCode(), ENOTCONN);
    }
    try {
        c.receiveInt();
        ADD_FAILURE() << "an SSL connection delivered a value";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), ENOTCONN);
    }
    EXPECT_EQ(c.getSocket(), nullptr);
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
}

// The raw calls do not throw: they return -1 or false and hand the error code back through a
// parameter.
TEST(SSLSocketConnection, RawOperationsReport107) {
    KovaSSLSocketConnection c("127.0.0.1", 1, false);
    char buffer[4];
    long nError = 0;
    EXPECT_EQ(c.transfer("ab", 2, &nError), -1);
    EXPECT_EQ(nError, ENOTCONN);
    // Reset so that the code left by the transfer cannot pass for the one receive must set.
    nError = 0;
    EXPECT_EQ(c.receive(buffer, 2, &nError, true), -1);
    EXPECT_EQ(nError, ENOTCONN);
    // The size goes in as the buffer's capacity, 4, and must come back as 0 because no bytes were
    // peeked.
    int nSize = 4;
    int nPeekError = 0;
    EXPECT_FALSE(c.peekBytes(buffer, nSize, nPeekError));
    EXPECT_EQ(nSize, 0);
    EXPECT_EQ(nPeekError, ENOTCONN);
}

// The wrapper and the wrapped connection share one socket: it must close exactly once,
// when the last of the two lets go, whichever goes first.
class SSLWrapping : public ::testing::TestWithParam<bool> {};

TEST_P(SSLWrapping, SharedSocketClosesOnceWhenBothAreGone) {
    bool bWrapperFirst = GetParam();
    KovaServerSocket server(0, 5, "127.0.0.1");
    tcptest::PendingAccept wait(server);
    server.waitForInit();
    // Taken while the server is already listening but before the client connects. The connection
    // adds two descriptors, its client end and its accepted end, and only the accepted one may
    // remain at the end.
    int nBefore = kvtest::openDescriptorCount();

    KovaSmartPointer<KovaSocketConnection> spPlain(
        new KovaSocketConnection("127.0.0.1", server.getBoundPort(), false, false));
    spPlain->establish();
    KovaSmartPointer<KovaConnection> spPeer = wait.get();
    ASSERT_TRUE(spPeer);
    KovaSmartPointer<KovaSSLSocketConnection> spWrapper(
        new KovaSSLSocketConnection(spPlain, nullptr));
    // The wrapper takes its names from the wrapped connection, but still cannot carry bytes
    // although the socket below it is connected.
    EXPECT_EQ(spWrapper->getRemoteName(), "127.0.0.1");
    EXPECT_EQ(spWrapper->getServerName(), "127.0.0.1");
    EXPECT_EQ(spWrapper->getPortName(), "0");
    long nError = 0;
    EXPECT_EQ(spWrapper->transfer("x", 1, &nError), -1);
    EXPECT_EQ(nError, ENOTCONN);

    if (bWrapperFirst) {
        // Disconnecting the wrapper must give up only its own share. If it shut the socket down,
        // the 42 sent next would not reach the peer.
        spWrapper->disconnect();
        // The wrapped connection still works on its socket.
        spPlain->transfer(42);
        EXPECT_EQ(spPeer->receiveInt(), 42);
        spWrapper = nullptr;
        spPlain->disconnect();
    } else {
        spPlain->disconnect();
        // The wrapper still answers with the server name after the wrapped connection has
        // disconnected, so its share of the socket remains usable.
        EXPECT_EQ(spWrapper->getServerName(), "127.0.0.1");
        spWrapper->disconnect();
    }
    // Both pointers are cleared before the peer reads, since either object could otherwise still
    // keep the shared socket open.
    spWrapper = nullptr;
    spPlain = nullptr;
    // The peer sees the end of the stream only now, and nothing was left open.
    char c = 0;
    nError = 0;
    // The end of the stream is reported as -1 with ENOTCONN, not as 0 the way recv does it.
    EXPECT_EQ(spPeer->receive(&c, 1, &nError, true), -1);
    EXPECT_EQ(nError, ENOTCONN);
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore + 1) << "only the accepted end is left";
}

// Bool() supplies false and true, so both orders of letting go are run.
INSTANTIATE_TEST_SUITE_P(Orders, SSLWrapping, ::testing::Bool());
