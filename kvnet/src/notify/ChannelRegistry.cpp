#include "notify/ChannelRegistry.hpp"

#include "notify/KeptChannel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

// A system call per notification would show in the kept rate.
std::atomic<pid_t> g_nCachedPid{0};

namespace {

// The process's channels by callback address. A child after fork starts with none: the
// parent's connections and their sequence numbers are not its own.
struct Registry {
    std::mutex lock;
    pid_t nPid = ::getpid();
    std::map<KovaString, std::shared_ptr<Channel>> channels;
    // Under lock: when the map was last looked over for idle channels.
    Deadline::Clock::time_point lastSweep = Deadline::Clock::now();
};

Registry& registry() {
    // Never destroyed: kept connections may be used until the process ends.
    static Registry* pRegistry = [] {
        Registry* p = new Registry;
        g_nCachedPid.store(::getpid(), std::memory_order_release);
        ::pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                         [] {
                             Registry& r = registry();
                             for (auto& item : r.channels) {
                                 item.second->abandonInChild();
                                 // Its lock may be held by a thread that the child lacks.
                                 new std::shared_ptr<Channel>(item.second);
                             }
                             r.channels.clear();
                             r.nPid = ::getpid();
                             g_nCachedPid.store(r.nPid, std::memory_order_release);
                             r.lock.unlock();
                         });
        return p;
    }();
    return *pRegistry;
}

// How long a channel that no proxy holds and that carries nothing stays in the map: 60 s, or
// for tests KVNET_TEST_CHANNEL_IDLE_MS.
std::chrono::milliseconds channelIdleTime() {
    if (const char* psz = std::getenv("KVNET_TEST_CHANNEL_IDLE_MS")) {
        return std::chrono::milliseconds(std::max(1L, std::strtol(psz, nullptr, 10)));
    }
    return std::chrono::milliseconds(60000);
}

// Under r.lock: drops the channels that no proxy holds, with nothing queued or in flight and
// no use for the idle time (one entry per address ever used would only grow).
void sweepIdle(Registry& r) {
    Deadline::Clock::time_point now = Deadline::Clock::now();
    std::chrono::milliseconds idle = channelIdleTime();
    if (now - r.lastSweep < idle / 4) {
        return;
    }
    r.lastSweep = now;
    for (auto it = r.channels.begin(); it != r.channels.end();) {
        Channel& channel = *it->second;
        bool bIdle = false;
        // No proxy holds it, so no call uses it; the lock is only tried (a call's locks are
        // taken the other way round), and orders the reads after its last use.
        std::unique_lock<std::mutex> q(channel.m_queueLock, std::defer_lock);
        if (it->second.use_count() == 1 && q.try_lock()) {
            bIdle = !channel.m_bHeld && channel.m_waiting.empty() && channel.m_pending.empty() &&
                    channel.m_inFlight.empty() &&
                    now - std::max(channel.m_lastUse, channel.m_touched) >= idle;
            q.unlock(); // before the channel and its lock go
        }
        it = bIdle ? r.channels.erase(it) : std::next(it);
    }
}

} // namespace

std::shared_ptr<Channel> channelFor(const KovaString& sAddress, const Target& target) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    sweepIdle(r);
    std::shared_ptr<Channel>& spChannel = r.channels[sAddress];
    if (!spChannel) {
        spChannel = std::make_shared<Channel>(sAddress, target);
    }
    spChannel->m_touched = Deadline::Clock::now();
    return spChannel;
}

pid_t currentPidFirst() {
    registry();
    return g_nCachedPid.load(std::memory_order_acquire);
}

std::shared_ptr<SinkFacts> sinkFactsFor(const KovaString& sAddress, const Target& target) {
    std::shared_ptr<Channel> spChannel = channelFor(sAddress, target);
    return std::shared_ptr<SinkFacts>(spChannel, static_cast<SinkFacts*>(spChannel.get()));
}

} // namespace detail
} // namespace KovaNet
