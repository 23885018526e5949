// KovaIPCServer::waitForClient turns a server's wait result into a connection, an
// exception or an empty pointer.
#include "KovaBufferConnection.hpp"
#include "KovaEvent.hpp"
#include "KovaException.hpp"
#include "KovaIPCServer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;

namespace {

// Hands back whatever the test scripted for the next wait.
class ScriptedServer : public KovaIPCServer {
public:
    void waitForInit() override {}
    void close() override {}

    KovaSmartPointer<KovaConnection> m_spResult;
    KovaString m_sMessage;
    int m_nCode = 0;
    // Keeps the flag of each call in order, so a test can check what waitForClient passed down and
    // how often it called.
    std::vector<bool> m_identify;

private:
    // Plays one scripted outcome: it records the flag, copies message and code into the caller's
    // variables and returns the scripted pointer. The script stays in place, so a further wait
    // gives the same result.
    KovaSmartPointer<KovaConnection> waitForClientImpl(bool bIdentify, KovaString& sMessage,
                                                       int& nErrorCode) override {
        m_identify.push_back(bIdentify);
        // waitForClient must hand in a cleared message and code. A server that leaves them alone
        // would otherwise seem to report whatever they held before.
        EXPECT_TRUE(sMessage.empty());
        EXPECT_EQ(nErrorCode, 0);
        sMessage = m_sMessage;
        nErrorCode = m_nCode;
        return m_spResult;
    }
};

// Blocks in its wait until a client is queued or the server is closed from another thread.
class BlockingServer : public KovaIPCServer {
public:
    void waitForInit() override {}
    void close() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bClosed = true;
        m_cond.notify_all();
    }
    void addClient(KovaConnection* pConnection) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_clients.push_back(pConnection);
        m_cond.notify_all();
    }

    // Set once a thread is inside waitForClientImpl. It stays set until a test resets it.
    KovaSupport::KovaEvent m_waiting;

private:
    KovaSmartPointer<KovaConnection> waitForClientImpl(bool, KovaString&, int&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Set while the mutex is held. A thread that sees the event and then calls close() can't
        // get the mutex until the wait below has released it, so the notification can't fall
        // between the two.
        m_waiting.set();
        // The predicate is tested before sleeping, so a client queued earlier, or an earlier
        // close(), returns at once.
        m_cond.wait(lock, [this] { return m_bClosed || !m_clients.empty(); });
        // Tests the queue and not m_bClosed: a client queued before the close is still handed out,
        // and only an empty queue gives the empty pointer.
        if (m_clients.empty()) {
            return KovaSmartPointer<KovaConnection>();
        }
        // The copy takes its own reference before pop_front drops the queue's one.
        KovaSmartPointer<KovaConnection> sp = m_clients.front();
        m_clients.pop_front();
        return sp;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bClosed = false;
    std::deque<KovaSmartPointer<KovaConnection>> m_clients;
};

} // namespace

TEST(IPCServer, WaitResultBecomesConnectionExceptionOrEmpty) {
    struct Case {
        const char* pszName;
        bool bConnection;
        const char* pszMessage;
        int nCode;
        bool bThrows;
    };
    // A connection wins over message and code. Without one, the message alone decides: "x" with
    // code 5 throws, a message with code 0 throws too, but code 5 with an empty message counts as
    // closed and gives an empty pointer.
    const std::vector<Case> cases = {
        {"connection and a message", true, "ignored", 3, false},
        {"connection alone", true, "", 0, false},
        {"failure", false, "x", 5, true},
        {"failure with code 0", false, "KovaTestServer::init: failed.", 0, true},
        {"closed, code without message", false, "", 5, false},
        {"closed", false, "", 0, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        KovaSmartPointer<ScriptedServer> spServer = new ScriptedServer;
        KovaConnection* pConnection = tc.bConnection ? new KovaBufferConnection : nullptr;
        spServer->m_spResult = pConnection;
        spServer->m_sMessage = tc.pszMessage;
        spServer->m_nCode = tc.nCode;
        if (tc.bThrows) {
            try {
                spServer->waitForClient(false);
                // Reached only when nothing was thrown. ADD_FAILURE doesn't leave the function, so
                // the remaining cases still run.
                ADD_FAILURE() << "no exception";
            } catch (const KovaException& e) {
                EXPECT_EQ(e.getText(), tc.pszMessage);
                EXPECT_EQ(e.getCode(), tc.nCode);
            }
            continue;
        }
        KovaSmartPointer<KovaConnection> sp = spServer->waitForClient(false);
        EXPECT_TRUE(sp == pConnection);
        if (pConnection) {
            // Drops the script's reference. A count of 1 then means that only sp is left and
            // waitForClient kept no reference of its own.
            spServer->m_spResult = nullptr;
            EXPECT_EQ(pConnection->refCount(), 1) << "the caller holds the only reference";
        }
    }
}

TEST(IPCServer, IdentifyFlagIsPassedThrough) {
    KovaSmartPointer<ScriptedServer> spServer = new ScriptedServer;
    spServer->waitForClient(true);
    spServer->waitForClient(false);
    EXPECT_EQ(spServer->m_identify, (std::vector<bool>{true, false}));
}

TEST(IPCServer, CloseFromAnotherThreadEndsTheWait) {
    KovaSmartPointer<BlockingServer> spServer = new BlockingServer;
    KovaSmartPointer<KovaIPCServer> spBase = spServer.get();

    KovaBufferConnection* pClient = new KovaBufferConnection;
    spServer->addClient(pClient);
    KovaSmartPointer<KovaConnection> spFirst = spBase->waitForClient(false);
    EXPECT_TRUE(spFirst == pClient);

    // The first wait has already set the event. Without the reset, the check below would pass
    // before the new thread had reached its wait.
    spServer->m_waiting.reset();
    auto result = std::async(std::launch::async, [&] { return spBase->waitForClient(false); });
    // Whatever fails below, the waiting thread is released before the future is destroyed.
    struct Closer {
        // Declared after the future and so destroyed before it. The destructor of a future from
        // std::async blocks until its thread ends, so an ASSERT that returns early would hang
        // without this close. Closing twice only sets the flag and notifies again.
        BlockingServer& server;
        ~Closer() { server.close(); }
    } closer{*spServer};
    ASSERT_TRUE(spServer->m_waiting.wait(10000)) << "the wait did not start";
    // A zero timeout only polls: with no client queued and no close, the wait must still be going
    // on.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    spServer->close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    KovaSmartPointer<KovaConnection> sp = result.get();
    EXPECT_TRUE(sp == nullptr);
}
