// The servers' lifetime against other threads and other processes: a server destroyed while
// another thread waits in it wakes that thread, which then touches nothing of the freed server;
// a forked child that closes or destroys an inherited server leaves the parent's server alone
// (its socket file, its waiting thread, its clients).
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"
#include "KovaUDPServerSocket.hpp"
#include "KovaUDPSocketConnection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;

namespace {

#if defined(__SANITIZE_THREAD__)
#define KVNET_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVNET_TEST_TSAN 1
#endif
#endif

// The TCP and UDP servers' set-up is protected; the tests open them before they wait.
class OpenedServerSocket : public KovaServerSocket {
public:
    OpenedServerSocket() : KovaServerSocket(0, 5, "127.0.0.1") { init(); }
};

class OpenedUDPServerSocket : public KovaUDPServerSocket {
public:
    OpenedUDPServerSocket() : KovaUDPServerSocket(0, "127.0.0.1", 65536) { init(); }
};

// What a wait ended with, on its own thread.
struct WaitOutcome {
    bool bThrew = false;
    std::string sText;
    KovaSmartPointer<KovaConnection> spConnection;
};

struct Waiter {
    explicit Waiter(KovaIPCServer& server)
        : result(std::async(std::launch::async, [&server] {
              WaitOutcome outcome;
              try {
                  outcome.spConnection = server.waitForClient(false);
              } catch (const KovaException& e) {
                  outcome.bThrew = true;
                  outcome.sText = e.getText();
              }
              return outcome;
          })) {}
    bool finishedWithin(std::chrono::milliseconds timeout) {
        return result.wait_for(timeout) == std::future_status::ready;
    }
    std::future<WaitOutcome> result;
};

// One transport: its server, the record its wait writes before it blocks, and a client that
// sends one int to it.
class ServerLifetime : public ::testing::TestWithParam<const char*> {
protected:
    ServerLifetime() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}

    std::string transport() const { return GetParam(); }

    KovaSmartPointer<KovaIPCServer> makeServer() {
        if (transport() == "pipe") {
            return KovaSmartPointer<KovaIPCServer>(new KovaPipeServer("lifetime"));
        }
        KovaServerSocket* pServer = nullptr;
        if (transport() == "socket") {
            pServer = new OpenedServerSocket;
        } else {
            pServer = new OpenedUDPServerSocket;
        }
        m_nPort = pServer->getBoundPort();
        return KovaSmartPointer<KovaIPCServer>(pServer);
    }

    const char* readyRecord() const {
        return transport() == "udp" ? "ready, accepting messages..."
                                    : "ready, accepting connections...";
    }

    void send(int nValue) {
        if (transport() == "pipe") {
            KovaPipeConnection client("lifetime");
            client.transfer(nValue);
        } else if (transport() == "socket") {
            KovaSocketConnection client("127.0.0.1", m_nPort, false, false);
            client.transfer(nValue);
        } else {
            KovaUDPSocketConnection client("127.0.0.1", m_nPort, false);
            client.transfer(nValue);
            ASSERT_TRUE(client.transmit());
        }
    }

    std::string socketPath() const { return m_dir.dir() + "lifetime"; }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    int m_nPort = 0;
};

} // namespace

TEST_P(ServerLifetime, DestroyedWhileAnotherThreadWaitsWakesItAndFreesNothingItUses) {
    int nBefore = kvtest::openDescriptorCount();
    for (int nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE(nRound);
        KovaSmartPointer<KovaIPCServer> spServer = makeServer();
        std::unique_ptr<Waiter> pWaiter;
        {
            kvtest::LogCapture log(9);
            pWaiter = std::make_unique<Waiter>(*spServer);
            ASSERT_TRUE(log.waitFor(readyRecord()));
        }
        Waiter& waiter = *pWaiter;
        // Without logging the destructor is quick, and ends before the woken thread has left.
        // The last reference: the destructor runs here, on this thread, while the other waits.
        spServer = nullptr;
        ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
        WaitOutcome outcome = waiter.result.get();
        EXPECT_FALSE(outcome.bThrew) << outcome.sText;
        EXPECT_FALSE(outcome.spConnection);
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
}

// The child runs library code after fork without exec: the thread sanitizer's runtime does not
// support a child of a threaded process that goes on running instrumented code.
TEST_P(ServerLifetime, ForkedChildThatDestroysAnInheritedServerLeavesTheParentsAlone) {
#ifdef KVNET_TEST_TSAN
    GTEST_SKIP() << "the child goes on without exec, which the thread sanitizer does not support";
#endif
    // A pipe server is also inherited while nobody waits in it; the network servers' case is the
    // waiting thread, whose wake the child must not set.
    for (bool bParentWaits : {true, false}) {
        if (!bParentWaits && transport() != "pipe") {
            continue;
        }
        SCOPED_TRACE(bParentWaits ? "the parent waits" : "nobody waits");
        kvtest::LogCapture log(9);
        KovaSmartPointer<KovaIPCServer> spServer = makeServer();
        std::unique_ptr<Waiter> pWaiter;
        if (bParentWaits) {
            pWaiter = std::make_unique<Waiter>(*spServer);
            ASSERT_TRUE(log.waitFor(readyRecord()));
        }
        struct stat before = {};
        if (transport() == "pipe") {
            ASSERT_EQ(stat(socketPath().c_str(), &before), 0);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            spServer->close();
            spServer = nullptr; // the child's last reference: its destructor
            _exit(0);
        }
        int nStatus = 0;
        bool bEnded = kvtest::waitUntil([&] { return waitpid(child, &nStatus, WNOHANG) == child; });
        if (!bEnded) {
            kill(child, SIGKILL);
            waitpid(child, &nStatus, 0);
        }
        ASSERT_TRUE(bEnded) << "the child hung destroying its copy of the server";
        ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;

        if (transport() == "pipe") {
            struct stat after = {};
            ASSERT_EQ(stat(socketPath().c_str(), &after), 0) << "the child removed the socket file";
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        if (!pWaiter) {
            pWaiter = std::make_unique<Waiter>(*spServer);
        }
        send(77);
        ASSERT_TRUE(pWaiter->finishedWithin(std::chrono::seconds(10)));
        WaitOutcome outcome = pWaiter->result.get();
        ASSERT_FALSE(outcome.bThrew) << outcome.sText;
        ASSERT_TRUE(outcome.spConnection) << "the parent's wait was ended from the child";
        EXPECT_EQ(outcome.spConnection->receiveInt(), 77);
        spServer = nullptr;
        if (transport() == "pipe") {
            // The process that bound it removes it.
            EXPECT_NE(access(socketPath().c_str(), F_OK), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerLifetime, ::testing::Values("pipe", "socket", "udp"));
