// KovaServerSocket: lazy listening, accepted connections, close from another thread, bind
// failures, accept retries, and descriptors that do not leak into started programs.
#include "KovaException.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"
#include "TestSupport.hpp"
#include "tcp_test_util.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <thread>

using namespace KovaNet;
using tcptest::PendingAccept;

namespace {

// Logged by waitForClient. Tests wait for this record when the wait must have got as far as
// accepting before they act.
const char* const kReady = "ready, accepting connections...";

// Has the next waitForClient listen and reports the port it bound.
int listenOn(KovaServerSocket& server) {
    // This blocks until a waitForClient on another thread has opened the socket, so start a
    // PendingAccept first. Only then does getBoundPort give the real port instead of 0.
    server.waitForInit();
    return server.getBoundPort();
}

} // namespace

// A server that never listened has nothing to close, so even two calls of close() leave no log
// record and no change in the descriptor count.
TEST(ServerSocket, ConstructionOpensNothingAndCloseIsHarmless) {
    int nBefore = kvtest::openDescriptorCount();
    {
        KovaServerSocket server(0, 5, "127.0.0.1");
        EXPECT_EQ(server.getBoundPort(), 0);
        EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
        kvtest::LogCapture log;
        server.close();
        server.close();
        EXPECT_FALSE(log.contains("KovaServerSocket::close"));
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
}

TEST(ServerSocket, AcceptsTypedTrafficAndListensAgainOnTheSamePortAfterClose) {
    KovaServerSocket server(0, 5, "127.0.0.1");
    int nPort = 0;
    {
        // This scope ends the first wait and destroys the client before the server is closed and
        // used again below.
        PendingAccept wait(server);
        nPort = listenOn(server);
        ASSERT_GT(nPort, 0);
        // Port 0 asks the system to choose. The choice shows up in getBoundPort alone, while
        // getPort keeps the configured 0.
        EXPECT_EQ(server.getPort(), 0) << "the configured port stays as given";
        KovaSocketConnection client("127.0.0.1", nPort, false, false);
        client.transfer(KovaString("hello"));
        KovaSmartPointer<KovaConnection> spAccepted = wait.get();
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveString(), "hello");
        EXPECT_EQ(spAccepted->getRemoteName(), "") << "no identification was asked for";
        EXPECT_TRUE(spAccepted->getLocalAccess());
        // The server side closes first, so its end of the connection lingers in TIME_WAIT.
        spAccepted->disconnect();
    }
    server.close();
    EXPECT_EQ(server.getBoundPort(), 0);

    // The server is closed, so setPort takes effect here. Binding this port again while the old
    // connection is in TIME_WAIT works only if the listening socket allows address reuse; without
    // that, bind would fail with EADDRINUSE.
    server.setPort(nPort);
    PendingAccept wait(server);
    ASSERT_EQ(listenOn(server), nPort);
    server.setPort(nPort + 1);
    EXPECT_EQ(server.getPort(), nPort) << "setPort is ignored while listening";
    KovaSocketConnection client("127.0.0.1", nPort, false, false);
    client.transfer(7);
    KovaSmartPointer<KovaConnection> spAccepted = wait.get();
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 7);
    // The accepted end reports the server's port, whereas the connecting end reports "0" and not
    // the port it connected to.
    EXPECT_EQ(spAccepted->getPortName(), std::to_string(nPort));
    EXPECT_EQ(client.getPortName(), "0");
}

// close() from another thread must release the wait whatever the server is bound to: also
// port 0 and an address that a connection to 127.0.0.1 does not reach.
class ServerCloseWhileWaiting : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerCloseWhileWaiting, ReturnsNullWithoutException) {
    // Counted before the server exists, so the final comparison covers everything the server opens
    // for listening.
    int nBefore = kvtest::openDescriptorCount();
    {
        kvtest::LogCapture log;
        KovaServerSocket server(0, 5, GetParam());
        PendingAccept wait(server);
        // Waiting for the log record makes close() arrive when the socket is already open. The
        // earlier moment, with init() still running, has its own test below.
        ASSERT_TRUE(log.waitFor(kReady));
        server.close();
        ASSERT_TRUE(wait.finished()) << "close did not release the wait";
        EXPECT_FALSE(wait.get());
        EXPECT_EQ(server.getBoundPort(), 0);
        EXPECT_TRUE(log.contains("KovaServerSocket::close: closing socket 0"));
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore) << "listening descriptors were not closed";
}

INSTANTIATE_TEST_SUITE_P(BindAddresses, ServerCloseWhileWaiting,
                         ::testing::Values("127.0.0.1", "*", "127.0.0.2"));

namespace {

// Holds the wait inside init() until the test lets it go on.
class GatedInitServer : public KovaServerSocket {
public:
    // m_proceed takes its future from m_gate, so m_gate must stay declared before it: members are
    // initialized in declaration order.
    GatedInitServer() : KovaServerSocket(0, 5, "127.0.0.1"), m_proceed(m_gate.get_future()) {}
    std::promise<void> m_entered;
    std::promise<void> m_gate;

protected:
    // Runs on the waiting thread. It reports its arrival, blocks until the test sets m_gate, and
    // only then lets the base class open the socket. A promise can be set once, so an object of
    // this class supports a single init().
    void init() override {
        m_entered.set_value();
        m_proceed.wait();
        KovaServerSocket::init();
    }

private:
    std::future<void> m_proceed;
};

} // namespace

TEST(ServerSocket, CloseWhileTheWaitIsStillOpeningItsSocketEndsTheWait) {
    // Otherwise a thread that closes the server and then joins the waiter would hang.
    int nBefore = kvtest::openDescriptorCount();
    {
        GatedInitServer server;
        std::future<void> entered = server.m_entered.get_future();
        PendingAccept wait(server);
        // Once m_entered is set, the wait has begun but has no socket yet, which is the state that
        // close() has to meet here.
        ASSERT_EQ(entered.wait_for(tcptest::kTimeout), std::future_status::ready);
        server.close();
        // Opening the gate after close() lets the base init() run for a wait that has already been
        // ended. The wait must notice this, close the new socket and return null instead of
        // accepting.
        server.m_gate.set_value();
        ASSERT_TRUE(wait.finished());
        EXPECT_FALSE(wait.get());
        EXPECT_EQ(server.getBoundPort(), 0) << "the socket opened for the ended wait stayed open";
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
}

TEST(ServerSocket, SecondServerOnThePortFailsWithAddressInUseAndCanMoveOn) {
    KovaServerSocket first(0, 5, "127.0.0.1");
    PendingAccept firstWait(first);
    int nPort = listenOn(first);

    KovaServerSocket second(nPort, 5, "127.0.0.1");
    // Counted while the first server is already listening, so a difference can come only from the
    // second server's failed attempt.
    int nBefore = kvtest::openDescriptorCount();
    try {
        // Called directly on the test thread, because a failed bind throws at once and does not
        // block. The exception's code is the errno value of bind.
        second.waitForClient(false);
        FAIL() << "bind succeeded on a port in use";
    } catch (const KovaSupport::KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaServerSocket::init: failed to bind socket.");
        EXPECT_EQ(e.getCode(), EADDRINUSE);
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore) << "the failed socket was not closed";
    EXPECT_EQ(second.getBoundPort(), 0);

    // What a sink does after the failure: another port, on the same object.
    second.setPort(0);
    // The first server still holds nPort, so the system has to choose a different port. This also
    // shows that a failed init() leaves the object usable.
    PendingAccept secondWait(second);
    EXPECT_GT(listenOn(second), 0);
    EXPECT_NE(second.getBoundPort(), nPort);
}

TEST(ServerSocket, EmptyBindAddressIsNotEveryAddress) {
    // It is bound as 255.255.255.255: most stacks refuse that, others bind it; either way no
    // client reaches it through 127.0.0.1.
    KovaServerSocket server(0, 5, "");
    PendingAccept wait(server);
    // Either outcome ends the polling: the wait finished because bind failed, or a port was bound.
    // The zero time-out makes finished() a mere check that does not block.
    ASSERT_TRUE(kvtest::waitUntil(
        [&] { return wait.finished(std::chrono::milliseconds(0)) || server.getBoundPort() > 0; }));
    if (server.getBoundPort() > 0) {
        int nSocket = tcptest::rawConnect(server.getBoundPort());
        EXPECT_EQ(nSocket, -1) << "an empty bind address listened on 127.0.0.1";
        if (nSocket >= 0) {
            ::close(nSocket);
        }
        return;
    }
    try {
        // The bind failure happened on the waiting thread; its future carries the exception over
        // and get() throws it here.
        wait.get();
        FAIL() << "an empty bind address was accepted";
    } catch (const KovaSupport::KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaServerSocket::init: failed to bind socket.");
        EXPECT_NE(e.getCode(), 0);
    }
}

TEST(ServerSocket, AnyAddressIsLoggedAsZeros) {
    kvtest::LogCapture log;
    KovaServerSocket server(0, 5, "*");
    PendingAccept wait(server);
    listenOn(server);
    // The record shows the configured port 0, not the one the system chose.
    EXPECT_TRUE(log.has("KovaServerSocket::init: Using IP Address 0.0.0.0 Port: 0"));
}

TEST(ServerSocket, LocalAccessOnlyForPeersAt127001) {
    struct Case {
        const char* pszSource;
        bool bLocal;
    };
    const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
    // One server serves both cases. In the second round it is still listening, so the new wait
    // goes on with the same server and needs no close() in between.
    KovaServerSocket server(0, 5, "*");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszSource);
        PendingAccept wait(server);
        int nPort = listenOn(server);
        int nSocket = tcptest::rawConnect(nPort, c.pszSource);
        ASSERT_GE(nSocket, 0);
        KovaSmartPointer<KovaConnection> spAccepted = wait.get();
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->getLocalAccess(), c.bLocal);
        ::close(nSocket);
    }
}

TEST(ServerSocket, IdentifyNamesThePeer) {
    kvtest::LogCapture log;
    KovaServerSocket server(0, 5, "127.0.0.1");
    PendingAccept wait(server, true);
    int nPort = listenOn(server);
    KovaSocketConnection client("127.0.0.1", nPort, false, false);
    client.transfer(1);
    KovaSmartPointer<KovaConnection> spAccepted = wait.get();
    ASSERT_TRUE(spAccepted);
    // With identification on, the peer's address is turned into a name. Without it the remote name
    // stays empty, as the typed traffic test checks.
    EXPECT_EQ(spAccepted->getRemoteName(), "localhost");
    EXPECT_TRUE(log.contains("KovaServerSocket::waitForClient () Server connected to localhost:"));
}

TEST(ServerSocket, WaitForInitFromAnotherThreadReturnsOnceListening) {
    KovaServerSocket server(0, 5, "127.0.0.1");
    std::future<int> init = std::async(std::launch::async, [&server] { return listenOn(server); });
    // Nobody has called waitForClient yet, so waitForInit must still be blocked after 50 ms. The
    // wait started next is what releases it.
    EXPECT_EQ(init.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    PendingAccept wait(server);
    ASSERT_EQ(init.wait_for(tcptest::kTimeout), std::future_status::ready);
    EXPECT_GT(init.get(), 0);
}

TEST(ServerSocket, FailingAcceptIsRetriedAfterAPause) {
    kvtest::LogCapture log;
    KovaServerSocket server(0, 5, "127.0.0.1");
    PendingAccept wait(server);
    int nPort = listenOn(server);
    ASSERT_TRUE(log.waitFor(kReady));

    // No descriptor is left for accept, so it fails with EMFILE until the limit is raised.
    int nClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The client socket is created before the limit drops, since the test could not open one
    // afterwards either.
    ASSERT_GE(nClient, 0);
    // dup returns the lowest free number. The limit is one above the highest number allowed, so
    // setting it to that number leaves no room: if 9 is the lowest free, only 0 to 8 remain and
    // all are taken.
    int nLowestFree = ::dup(0);
    ASSERT_GE(nLowestFree, 0);
    ::close(nLowestFree);
    rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit changes. The hard limit stays, so the old value can be restored without
    // privileges.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(nLowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in target = tcptest::loopback("127.0.0.1", nPort);
    // The kernel completes the handshake and queues the connection in the listen backlog, so
    // connect succeeds although accept keeps failing.
    ASSERT_EQ(::connect(nClient, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    const std::string sError =
        "KovaServerSocket::waitForClient: socket connection error. " + std::to_string(EMFILE);
    auto errors = [&] {
        int n = 0;
        for (const auto& r : log.records()) {
            n += r.second == sError ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(kvtest::waitUntil([&] { return errors() >= 1; }));
    // The clock starts once the first error has been seen, so going from one error to five spans
    // four retries. The 150 ms bound asks for less than 40 ms per pause, which leaves some slack
    // for noticing the first error late.
    auto start = std::chrono::steady_clock::now();
    bool bRetried = kvtest::waitUntil([&] { return errors() >= 5; });
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Restored before the assertion, so that a failure here does not leave the later tests without
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(bRetried);
    // Four retries took at least four pauses; a spinning wait gets there in microseconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));

    // The client has been waiting in the backlog all along and is accepted by the next retry that
    // gets a descriptor.
    KovaSmartPointer<KovaConnection> spAccepted = wait.get();
    EXPECT_TRUE(spAccepted) << "the client was not accepted once descriptors were free again";
    ::close(nClient);
}

// A started program inherits every descriptor that is not marked close-on-exec, so each place that
// opens or accepts a socket has to set that flag.
TEST(ServerSocket, DescriptorsDoNotLeakIntoStartedPrograms) {
    KovaServerSocket server(0, 5, "127.0.0.1");
    PendingAccept wait(server);
    int nPort = listenOn(server);
    KovaSocketConnection client("127.0.0.1", nPort, false, false);
    client.transfer(1);
    KovaSmartPointer<KovaConnection> spAccepted = wait.get();
    ASSERT_TRUE(spAccepted);

    // The listening socket, its wake descriptor, and both ends of the connection are open.
    kvtest::ChildProcess child(kvtest::binaryDir() + "/tcp_fd_probe", {});
    std::string sLine;
    std::string sAll;
    while (child.readLine(sLine)) {
        sAll += sLine + "\n";
    }
    EXPECT_EQ(child.wait(), 0);
    // Linux shows sockets in /proc as "socket:[inode]" and an eventfd as "anon_inode:[eventfd]",
    // so these substrings reveal a leak whatever the descriptor numbers are.
    EXPECT_EQ(sAll.find("socket:"), std::string::npos) << sAll;
    EXPECT_EQ(sAll.find("eventfd"), std::string::npos) << sAll;
}
