// The callback registry and the callback base class.
#include "KovaBufferConnection.hpp"
#include "KovaCallbackContainer.hpp"
#include "KovaException.hpp"
#include "KovaNotificationCallback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;

namespace {

// Counts live objects, so a test sees when the registry lets go of its reference.
std::atomic<int> g_nLiveCallbacks{0};

class TestCallback : public KovaNotificationCallback {
public:
    explicit TestCallback(int nId, bool bThrow = false)
        : KovaNotificationCallback(nId), m_bThrow(bThrow) {
        ++g_nLiveCallbacks;
    }
    ~TestCallback() override { --g_nLiveCallbacks; }

    long m_nReceived = -1;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        m_nReceived = spConnection->receiveLong();
        if (m_bThrow) {
            throw KovaException("TestCallback::doCallback: refused", 5);
        }
    }

private:
    bool m_bThrow;
};

// Reaches the counter to start it near the end of the int range.
class CounterAtContainer : public KovaCallbackContainer {
public:
    explicit CounterAtContainer(int nStart) { m_nIdCounter = nStart; }
};

class CallbackContainerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_nLiveCallbacks.load(), 0); }
    void TearDown() override { EXPECT_EQ(g_nLiveCallbacks.load(), 0) << "a callback leaked"; }
};

} // namespace

TEST_F(CallbackContainerTest, IdsCountUpFromZeroAndWrapAtTheIntLimit) {
    KovaCallbackContainer fresh;
    EXPECT_EQ(fresh.getNewId(), 0);
    EXPECT_EQ(fresh.getNewId(), 1);
    EXPECT_EQ(fresh.getNewId(), 2);

    // Under UBSan a signed overflow here aborts the test.
    CounterAtContainer nearEnd(INT_MAX - 1);
    // The counter ignores the map: a registered id is handed out again.
    nearEnd.add(new TestCallback(INT_MIN));
    EXPECT_EQ(nearEnd.getNewId(), INT_MAX - 1);
    EXPECT_EQ(nearEnd.getNewId(), INT_MAX);
    EXPECT_EQ(nearEnd.getNewId(), INT_MIN);
    EXPECT_EQ(nearEnd.getNewId(), INT_MIN + 1);
}

TEST_F(CallbackContainerTest, LookupFindsOnlyWhatIsRegistered) {
    KovaCallbackContainer registry;
    EXPECT_EQ(registry.lookup(0), nullptr);

    KovaSmartPointer<KovaNotificationCallback> spA(new TestCallback(4));
    // An id that getNewId never handed out: the callback's own id decides.
    KovaSmartPointer<KovaNotificationCallback> spB(new TestCallback(-77));
    registry.add(spA);
    registry.add(spB);
    EXPECT_EQ(registry.lookup(4), spA);
    EXPECT_EQ(registry.lookup(-77), spB);
    EXPECT_EQ(registry.lookup(5), nullptr);

    registry.remove(4);
    EXPECT_EQ(registry.lookup(4), nullptr);
    EXPECT_EQ(registry.lookup(-77), spB);
    // Removing what is not there changes nothing.
    registry.remove(4);
    registry.remove(12345);
    EXPECT_EQ(registry.lookup(-77), spB);
    EXPECT_EQ(spA->refCount(), 1);
}

TEST_F(CallbackContainerTest, ReferencesFollowRegistration) {
    KovaCallbackContainer registry;
    KovaSmartPointer<KovaNotificationCallback> spFirst(new TestCallback(9));
    KovaSmartPointer<KovaNotificationCallback> spSecond(new TestCallback(9));

    registry.add(spFirst);
    EXPECT_EQ(spFirst->refCount(), 2);
    // The same object again keeps one registry reference.
    registry.add(spFirst);
    EXPECT_EQ(spFirst->refCount(), 2);

    registry.add(spSecond);
    EXPECT_EQ(registry.lookup(9), spSecond);
    EXPECT_EQ(spFirst->refCount(), 1);
    EXPECT_EQ(spSecond->refCount(), 2);

    registry.add(KovaSmartPointer<KovaNotificationCallback>());
    EXPECT_EQ(registry.lookup(9), spSecond);
}

TEST_F(CallbackContainerTest, RegistryKeepsCallbacksAliveUntilRemovedOrDestroyed) {
    {
        KovaCallbackContainer registry;
        registry.add(new TestCallback(1));
        registry.add(new TestCallback(2));
        EXPECT_EQ(g_nLiveCallbacks.load(), 2);
        registry.remove(1);
        EXPECT_EQ(g_nLiveCallbacks.load(), 1);
        // A replaced callback that only the registry held is destroyed.
        registry.add(new TestCallback(2));
        EXPECT_EQ(g_nLiveCallbacks.load(), 1);
    }
    EXPECT_EQ(g_nLiveCallbacks.load(), 0);
}

namespace {

// Removes its own registration and registers a successor while the registry's lock is held.
class SelfReplacingCallback : public KovaNotificationCallback {
public:
    SelfReplacingCallback(int nId, KovaCallbackContainer& registry)
        : KovaNotificationCallback(nId), m_registry(registry) {}

    // The reference count seen just after the callback removed itself.
    long m_nAfterRemove = -1;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override {
        m_registry.remove(getId());
        m_nAfterRemove = refCount();
        m_registry.add(new TestCallback(m_registry.getNewId()));
    }

private:
    KovaCallbackContainer& m_registry;
};

} // namespace

TEST_F(CallbackContainerTest, CallbackMayChangeTheRegistryWhileItsLockIsHeld) {
    KovaCallbackContainer registry;
    ASSERT_EQ(registry.getNewId(), 0);
    registry.add(new SelfReplacingCallback(0, registry));

    KovaSmartPointer<KovaConnection> spConnection(new KovaBufferConnection);
    {
        // As the sink does: the lock from the lookup until the callback has returned.
        KovaSupport::KovaCriticalSection guard(registry.mutex(), true);
        KovaSmartPointer<KovaNotificationCallback> spCallback = registry.lookup(0);
        ASSERT_NE(spCallback, nullptr);
        spCallback->callback(spConnection);
        auto* pCallback = static_cast<SelfReplacingCallback*>(spCallback.get());
        // Only the caller's reference kept it alive after it removed itself.
        EXPECT_EQ(pCallback->m_nAfterRemove, 1);
        EXPECT_TRUE(pCallback->wait(0));
    }
    EXPECT_EQ(registry.lookup(0), nullptr);
    EXPECT_NE(registry.lookup(1), nullptr);
}

TEST_F(CallbackContainerTest, EventIsSetOnlyWhenDoCallbackReturns) {
    struct Case {
        bool bThrow;
        bool bEventSet;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.bThrow ? "throwing" : "returning");
        KovaSmartPointer<KovaNotificationCallback> spCallback(new TestCallback(3, c.bThrow));
        auto* pBuffer = new KovaBufferConnection;
        KovaSmartPointer<KovaConnection> spConnection(pBuffer);
        pBuffer->transfer(7L);
        EXPECT_FALSE(spCallback->wait(0));
        if (c.bThrow) {
            try {
                spCallback->callback(spConnection);
                ADD_FAILURE() << "the exception of doCallback was lost";
            } catch (const KovaException& e) {
                EXPECT_EQ(e.getCode(), 5);
                EXPECT_EQ(e.getText(), "TestCallback::doCallback: refused");
            }
        } else {
            spCallback->callback(spConnection);
        }
        EXPECT_EQ(static_cast<TestCallback*>(spCallback.get())->m_nReceived, 7);
        EXPECT_EQ(spCallback->wait(0), c.bEventSet);
    }
}

TEST_F(CallbackContainerTest, ConcurrentCallersGetDistinctIds) {
    KovaCallbackContainer registry;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int nId = registry.getNewId();
                ids[t].push_back(nId);
                registry.add(new TestCallback(nId));
                if (i % 2) {
                    registry.remove(nId);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::vector<bool> seen(kThreads * kPerThread, false);
    for (const auto& v : ids) {
        for (int nId : v) {
            ASSERT_GE(nId, 0);
            ASSERT_LT(nId, kThreads * kPerThread);
            EXPECT_FALSE(seen[nId]) << "id " << nId << " handed out twice";
            seen[nId] = true;
        }
    }
    EXPECT_EQ(g_nLiveCallbacks.load(), kThreads * kPerThread / 2);
}
