// The kept channel's ring of entries in flight: order across wrap-around and growth, and what
// a removed entry lets go of.

#include "notify/KeptChannel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using KovaNet::detail::Entry;
using KovaNet::detail::EntryRing;
using KovaNet::detail::ProxyState;
using KovaNet::detail::Signal;

Entry entryNumbered(uint64_t nTicket, const std::shared_ptr<int>& spAnchor = nullptr) {
    Entry entry;
    entry.nTicket = nTicket;
    entry.message.buffer().append(64, static_cast<char>('a' + nTicket % 26));
    // An owner that only counts its references: the ring must drop them as entries leave.
    entry.spOwner = std::shared_ptr<ProxyState>(spAnchor, nullptr);
    return entry;
}

std::vector<uint64_t> ticketsOf(const EntryRing& ring) {
    std::vector<uint64_t> tickets;
    for (const Entry& entry : ring) {
        tickets.push_back(entry.nTicket);
    }
    return tickets;
}

TEST(KeptRing, KeepsOrderAndContentAcrossWrapAndGrowth) {
    EntryRing ring;
    uint64_t nNext = 1;
    uint64_t nOldest = 1;
    // Each round leaves the head elsewhere and then grows the ring past its room while the
    // entries wrap around its end.
    for (size_t nRound : {12, 9, 30, 5, 70}) {
        for (size_t i = 0; i < nRound; ++i) {
            ring.push_back(entryNumbered(nNext++));
        }
        std::vector<uint64_t> expected;
        for (uint64_t n = nOldest; n < nNext; ++n) {
            expected.push_back(n);
        }
        ASSERT_EQ(ticketsOf(ring), expected);
        for (size_t i = 0; i < ring.size(); ++i) {
            const Entry& entry = ring[i];
            ASSERT_EQ(entry.message.contentSize(), 64u);
            ASSERT_EQ(entry.message.content()[63], static_cast<char>('a' + entry.nTicket % 26));
        }
        size_t nPop = ring.size() * 3 / 4;
        for (size_t i = 0; i < nPop; ++i) {
            ASSERT_EQ(ring.front().nTicket, nOldest++);
            ring.pop_front();
        }
    }
    std::vector<Entry> out;
    ring.takeAll(out);
    EXPECT_TRUE(ring.empty());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().nTicket, nOldest);
    EXPECT_EQ(out.back().nTicket, nNext - 1);
}

TEST(KeptRing, AnEntryThatLeavesLetsGoOfItsOwnerAtOnce) {
    auto spAnchor = std::make_shared<int>(0);
    EntryRing ring;
    for (uint64_t n = 1; n <= 40; ++n) {
        ring.push_back(entryNumbered(n, spAnchor));
    }
    EXPECT_EQ(spAnchor.use_count(), 41);
    ring.pop_front();
    EXPECT_EQ(spAnchor.use_count(), 40);
    ring.dropFront(9);
    EXPECT_EQ(spAnchor.use_count(), 31);
    EXPECT_EQ(ring.front().nTicket, 11u);
    {
        std::vector<Entry> out;
        ring.dropFront(10);
        ring.takeAll(out);
        EXPECT_EQ(out.size(), 20u);
        EXPECT_EQ(spAnchor.use_count(), 21);
    }
    EXPECT_EQ(spAnchor.use_count(), 1);
    // Used again after it emptied, from wherever its head was left.
    ring.push_back(entryNumbered(41, spAnchor));
    ring.clear();
    EXPECT_EQ(spAnchor.use_count(), 1);
    EXPECT_TRUE(ring.empty());
}

// One taken out from within, the ring wrapped around its end: the others keep their order and
// the one taken out lets go of its owner.
TEST(KeptRing, RemovalFromWithinKeepsTheOthersInOrder) {
    auto spAnchor = std::make_shared<int>(0);
    EntryRing ring;
    for (uint64_t n = 1; n <= 12; ++n) {
        ring.push_back(entryNumbered(n, spAnchor));
    }
    ring.dropFront(10);
    for (uint64_t n = 13; n <= 20; ++n) {
        ring.push_back(entryNumbered(n, spAnchor));
    }
    // 11 .. 20, with the head near the end of the room.
    ring.erase(3);
    ring.erase(ring.size() - 1);
    EXPECT_EQ(ticketsOf(ring), (std::vector<uint64_t>{11, 12, 13, 15, 16, 17, 18, 19}));
    EXPECT_EQ(spAnchor.use_count(), 9);
    EXPECT_EQ(ring[3].message.content()[63], static_cast<char>('a' + 15 % 26));
}

// A waiting call's wake-up: posts made before the wait are counted, one taken per wait; a
// wait with none ends at its end, not before.
TEST(KeptSignal, CountsPostsAndEndsAtItsEnd) {
    using Clock = std::chrono::steady_clock;
    Signal signal;
    for (int i = 0; i < 3; ++i) {
        signal.post();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(signal.waitUntil(Clock::now())) << i;
    }
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(30);
    EXPECT_FALSE(signal.waitUntil(end));
    EXPECT_GE(Clock::now(), end);
    // One that came after a wait ended is kept for the next.
    signal.post();
    signal.wait();
    EXPECT_FALSE(signal.waitUntil(Clock::now()));
}

// Two threads that take turns by their signals, each post waking a sleeper: a wake-up lost
// between the check and the sleep would leave a wait to its end.
TEST(KeptSignal, WakesASleeperEveryTime) {
    constexpr int kRounds = 20000;
    Signal ping;
    Signal pong;
    auto end = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    int nLost = 0;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!ping.waitUntil(end())) {
                return;
            }
            pong.post();
        }
    });
    for (int i = 0; i < kRounds && nLost == 0; ++i) {
        ping.post();
        nLost += pong.waitUntil(end()) ? 0 : 1;
    }
    if (nLost != 0) {
        // Let the other thread end too.
        ping.post();
    }
    other.join();
    EXPECT_EQ(nLost, 0);
}

} // namespace
