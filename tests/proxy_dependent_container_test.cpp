// The process-wide proxy dependent registry and its key.
#include "KovaProxyDependent.hpp"
#include "KovaProxyDependentContainer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

using namespace KovaNet;

namespace {

// Goes up in the constructor and down in the destructor, so zero means no proxy object is alive,
// whoever held it. Atomic because the concurrency test creates and destroys proxies on several
// threads.
std::atomic<int> g_nLiveProxies{0};

class CountedProxy : public KovaProxyDependent {
public:
    CountedProxy(const KovaString& sRemoteName, long hDependent)
        : KovaProxyDependent(sRemoteName, hDependent) {
        ++g_nLiveProxies;
    }
    ~CountedProxy() override { --g_nLiveProxies; }
};

using Proxy = KovaSmartPointer<KovaProxyDependent>;

// The returned pointer holds the first reference, so a refCount() of 1 later on means the registry
// no longer holds the proxy.
Proxy makeProxy(const KovaString& sName, long hDependent) {
    return Proxy(new CountedProxy(sName, hDependent));
}

// Each test starts and ends without a registry.
class ProxyRegistryTest : public ::testing::Test {
protected:
    // The assertion stops a test from running on a count that is already off because an earlier
    // test left a proxy alive.
    void SetUp() override {
        KovaProxyDependentContainer::deleteInstance();
        ASSERT_EQ(g_nLiveProxies.load(), 0);
    }
    // The locals of the test body are gone by now, so once the registry is deleted too, a count
    // above zero means a reference was never released.
    void TearDown() override {
        KovaProxyDependentContainer::deleteInstance();
        EXPECT_EQ(g_nLiveProxies.load(), 0) << "a proxy leaked";
    }
    // Asks for the instance on each call: a reference kept across deleteInstance() would dangle.
    KovaProxyDependentContainer& registry() { return KovaProxyDependentContainer::getInstance(); }
};

} // namespace

TEST(ProxyDependentIdentifier, OrdersByAddressBytesThenSignedHandle) {
    using Id = KovaProxyDependentIdentifier;
    // Each row is strictly less than the next.
    const std::vector<Id> ascending = {
        Id("", 0),
        Id("pipe:a", LONG_MIN),
        Id("pipe:a", -1),
        Id("pipe:a", 5),
        Id("pipe:a", 7),
        Id("pipe:a", (1L << 32) + 3),
        Id("pipe:ab", 1),
        Id("pipe:b", -100),
        // Bytes compare as unsigned: 0xff sorts after every ASCII letter.
        Id("pipe:\xff", 0),
    };
    // Compares each row with each other row in both directions and with itself, so equal keys must
    // not be less than one another. The handle (1L << 32) + 3 guards the width: cut to an int it
    // would be 3 and sort before 5.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << "rows " << i << " and " << j;
        }
    }
    Id copy(ascending[3]);
    // Going through a reference makes the next line a self-assignment, which must leave both
    // fields intact.
    const Id& self = copy;
    copy = self;
    EXPECT_EQ(copy.m_sRemoteName, "pipe:a");
    EXPECT_EQ(copy.m_hDependent, 5);
    Id empty;
    EXPECT_EQ(empty.m_sRemoteName, "");
    EXPECT_EQ(empty.m_hDependent, 0);
}

TEST_F(ProxyRegistryTest, KeysByAddressAndHandle) {
    Proxy spA5 = makeProxy("pipe:a", 5);
    Proxy spA7 = makeProxy("pipe:a", 7);
    Proxy spB5 = makeProxy("pipe:b", 5);
    // Added out of key order, since lookups must not depend on the order of insertion.
    registry().add(spA7);
    registry().add(spB5);
    registry().add(spA5);
    EXPECT_EQ(registry().size(), 3);
    EXPECT_EQ(registry().lookup("pipe:a", 5), spA5);
    EXPECT_EQ(registry().lookup("pipe:a", 7), spA7);
    EXPECT_EQ(registry().lookup("pipe:b", 5), spB5);
    // Both halves of this key exist, but in different entries. The address "pipe:" on the next
    // line is only a prefix of stored ones and must not match either.
    EXPECT_EQ(registry().lookup("pipe:b", 7), nullptr);
    EXPECT_EQ(registry().lookup("pipe:", 5), nullptr);

    // Removing a key that is not there changes nothing, even when its address or its handle occurs
    // in another entry.
    registry().remove("pipe:b", 7);
    registry().remove("pipe:c", 5);
    EXPECT_EQ(registry().size(), 3);
    registry().remove("pipe:a", 5);
    EXPECT_EQ(registry().lookup("pipe:a", 5), nullptr);
    EXPECT_EQ(registry().size(), 2);
    EXPECT_EQ(spA5->refCount(), 1);
}

TEST_F(ProxyRegistryTest, SameKeyReplacesAndReleases) {
    Proxy spFirst = makeProxy("socket:127.0.0.1:5023", 1);
    Proxy spSecond = makeProxy("socket:127.0.0.1:5023", 1);
    registry().add(spFirst);
    // Adding the same proxy again replaces it with itself: the count stays at 2, one for spFirst
    // and one for the registry.
    registry().add(spFirst);
    EXPECT_EQ(spFirst->refCount(), 2);
    EXPECT_EQ(registry().size(), 1);
    registry().add(spSecond);
    EXPECT_EQ(registry().size(), 1);
    EXPECT_EQ(spFirst->refCount(), 1);
    EXPECT_EQ(registry().lookup("socket:127.0.0.1:5023", 1), spSecond);
    // A null proxy is ignored and adds no entry.
    registry().add(Proxy());
    EXPECT_EQ(registry().size(), 1);
}

TEST_F(ProxyRegistryTest, HandleBeyondIntIsFoundUnderTheHandleItWasAddedWith) {
    // hNarrowed is what remains of hDependent in an int: (1L << 32) + 3 keeps its low 32 bits, 3,
    // and LONG_MAX keeps all ones, -1. The values need a 64-bit long.
    struct Case {
        long hDependent;
        long hNarrowed;
    };
    const Case cases[] = {
        {(1L << 32) + 3, 3},
        {-(1L << 32) - 1, -1},
        {LONG_MAX, -1},
        {static_cast<long>(INT_MAX) + 1, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hDependent));
        Proxy spBig = makeProxy("pipe:x", c.hDependent);
        registry().add(spBig);
        EXPECT_EQ(registry().lookup("pipe:x", c.hDependent), spBig);
        // The narrowed handle is another key.
        EXPECT_EQ(registry().lookup("pipe:x", c.hNarrowed), nullptr);
        Proxy spSmall = makeProxy("pipe:x", c.hNarrowed);
        registry().add(spSmall);
        EXPECT_EQ(registry().size(), 2);
        EXPECT_EQ(registry().lookup("pipe:x", c.hDependent), spBig);
        registry().remove("pipe:x", c.hDependent);
        EXPECT_EQ(registry().lookup("pipe:x", c.hDependent), nullptr);
        EXPECT_EQ(registry().lookup("pipe:x", c.hNarrowed), spSmall);
        EXPECT_EQ(spBig->refCount(), 1);
        // Empties the registry for the next round. All cases share one address and two of them
        // narrow to -1, so a leftover entry would break the nullptr lookup and the size of 2.
        registry().remove("pipe:x", c.hNarrowed);
        EXPECT_EQ(registry().size(), 0);
    }
}

TEST_F(ProxyRegistryTest, PositionsFollowKeyOrder) {
    // No local pointer is kept, so the registry alone keeps these four proxies alive.
    registry().add(makeProxy("pipe:ab", 1));
    registry().add(makeProxy("pipe:a", 7));
    registry().add(makeProxy("pipe:a", -2));
    registry().add(makeProxy("pipe:a", 5));
    const std::vector<std::pair<std::string, int>> expected = {
        {"pipe:a", -2}, {"pipe:a", 5}, {"pipe:a", 7}, {"pipe:ab", 1}};
    {
        // Positions shift when entries come or go, so the lock is held for the whole walk, from
        // reading the size to the last index.
        KovaSupport::KovaCriticalSection guard(registry().getlock(), true);
        ASSERT_EQ(registry().size(), 4);
        for (int i = 0; i < registry().size(); ++i) {
            Proxy sp = registry()[i];
            ASSERT_NE(sp, nullptr);
            EXPECT_EQ(sp->getRemoteName(), expected[i].first);
            EXPECT_EQ(sp->getDependentHandle(), expected[i].second);
        }
    }
    // Positions outside the registry find nothing and remove nothing.
    EXPECT_EQ(registry()[4], nullptr);
    EXPECT_EQ(registry()[-1], nullptr);
    registry().remove(4);
    registry().remove(-1);
    EXPECT_EQ(registry().size(), 4);

    // The last position holds the greatest key, "pipe:ab" with 1. Removing position 0 then takes
    // handle -2 and moves 5 to the front.
    registry().remove(registry().size() - 1);
    EXPECT_EQ(registry().lookup("pipe:ab", 1), nullptr);
    registry().remove(0);
    EXPECT_EQ(registry().lookup("pipe:a", -2), nullptr);
    ASSERT_EQ(registry().size(), 2);
    EXPECT_EQ(registry()[0]->getDependentHandle(), 5);
    EXPECT_EQ(g_nLiveProxies.load(), 2);
}

TEST_F(ProxyRegistryTest, DeleteInstanceReleasesProxiesAndStartsAfresh) {
    // SetUp has already deleted the registry, so both calls run without one and must do nothing.
    KovaProxyDependentContainer::deleteInstance();
    KovaProxyDependentContainer::deleteInstance();

    Proxy spKept = makeProxy("pipe:a", 1);
    registry().add(spKept);
    registry().add(makeProxy("pipe:a", 2));
    EXPECT_EQ(&registry(), &KovaProxyDependentContainer::getInstance());
    EXPECT_EQ(g_nLiveProxies.load(), 2);
    KovaProxyDependentContainer::deleteInstance();
    // The proxy with handle 2 dies with the registry, while spKept keeps the other alive.
    EXPECT_EQ(g_nLiveProxies.load(), 1);
    EXPECT_EQ(spKept->refCount(), 1);
    EXPECT_EQ(registry().size(), 0);
    EXPECT_EQ(registry().lookup("pipe:a", 1), nullptr);
}

namespace {

// A proxy whose destructor reaches the registry, as an application's may.
class RegistryTouchingProxy : public CountedProxy {
public:
    using CountedProxy::CountedProxy;
    // The base parts still exist while this body runs, so the name and handle can be read. The
    // lookup re-enters the registry from whichever call released the last reference.
    ~RegistryTouchingProxy() override {
        KovaProxyDependentContainer& r = KovaProxyDependentContainer::getInstance();
        (void)r.lookup(getRemoteName(), getFullDependentHandle());
    }
};

} // namespace

TEST_F(ProxyRegistryTest, ProxyDestructorMayUseTheRegistry) {
    // The registry gets the only reference, so each removal below, by key or by position, runs the
    // destructor within that call.
    registry().add(new RegistryTouchingProxy("pipe:a", 1));
    registry().add(new RegistryTouchingProxy("pipe:a", 2));
    registry().remove("pipe:a", 1);
    registry().remove(0);
    EXPECT_EQ(registry().size(), 0);
    registry().add(new RegistryTouchingProxy("pipe:a", 3));
    // Its destructor runs after the old registry is gone and makes a new, empty one.
    KovaProxyDependentContainer::deleteInstance();
    EXPECT_EQ(g_nLiveProxies.load(), 0);
    EXPECT_EQ(registry().size(), 0);
}

TEST_F(ProxyRegistryTest, ConcurrentUseFromSeveralThreads) {
    KovaProxyDependentContainer::deleteInstance();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed.
    std::vector<KovaProxyDependentContainer*> instances(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The first getInstance races with the others: all must get one registry.
            KovaProxyDependentContainer& r = KovaProxyDependentContainer::getInstance();
            instances[t] = &r;
            std::string sName = "pipe:t" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own address, so no other thread can replace or remove the
                // entry before the lookup.
                r.add(makeProxy(sName, i));
                EXPECT_NE(r.lookup(sName, i), nullptr);
                EXPECT_GT(r.size(), 0);
                if (i % 2) {
                    r.remove(sName, i);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (auto* p : instances) {
        EXPECT_EQ(p, &registry());
    }
    // Odd handles were removed and even ones stay: 250 for each of 4 threads, 1000 in all.
    EXPECT_EQ(registry().size(), kThreads * kPerThread / 2);
}
