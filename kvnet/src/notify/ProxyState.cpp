#include "notify/ProxyState.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/Connect.hpp"

#include "KovaRefusalException.hpp"

#include <algorithm>
#include <pthread.h>

namespace KovaNet {
namespace detail {

namespace {

// Serialises the replacement of a proxy's lock in a child; taken around fork, so that no
// child inherits it held.
std::mutex& freshLockGuard() {
    static std::mutex* pGuard = [] {
        std::mutex* p = new std::mutex;
        ::pthread_atfork([] { freshLockGuard().lock(); }, [] { freshLockGuard().unlock(); },
                         [] { freshLockGuard().unlock(); });
        return p;
    }();
    return *pGuard;
}

} // namespace

ProxyState::ProxyState(int nDeliveryGiven, int nDeadlineMsGiven, int nWindowGiven,
                       size_t nCapacityGiven)
    : nDelivery(nDeliveryGiven), nDeadlineMs(nDeadlineMsGiven), nWindow(nWindowGiven),
      nCapacity(nCapacityGiven), m_pLock(new Lock), m_nLockPid(currentPid()) {
    freshLockGuard();
}

ProxyState::~ProxyState() {
    delete pRoute.load();
    delete m_pLock.load();
}

std::mutex& ProxyState::mutex() {
    return lock().mutex;
}

std::condition_variable& ProxyState::changed() {
    return lock().changed;
}

ProxyState::Lock& ProxyState::lock() {
    pid_t nNow = currentPid();
    if (m_nLockPid.load(std::memory_order_acquire) != nNow) {
        std::lock_guard<std::mutex> guard(freshLockGuard());
        if (m_nLockPid.load(std::memory_order_relaxed) != nNow) {
            // The parent's lock is left as it is (a thread the child lacks may hold it).
            m_pLock.store(new Lock, std::memory_order_relaxed);
            m_nLockPid.store(nNow, std::memory_order_release);
        }
    }
    return *m_pLock.load(std::memory_order_acquire);
}

void ProxyState::adoptLocked() {
    pid_t nNow = currentPid();
    if (nPid.load(std::memory_order_relaxed) != nNow) {
        failures.clear();
        nOutstanding = 0;
        eLast.store(Confirmation::None, std::memory_order_relaxed);
        // The parent's queued notifications are the parent's to deliver.
        queued.clear();
        nEnqueued = 0;
        nReceipted = 0;
        // Last: a reader without the lock that sees this process sees its outcome reset.
        nPid.store(nNow, std::memory_order_release);
    }
}

void throwPendingFailure(ProxyState& state) {
    std::unique_lock<std::mutex> lock(state.mutex());
    state.adoptLocked();
    if (state.failures.empty()) {
        return;
    }
    Failure f = state.failures.front();
    state.failures.pop_front();
    lock.unlock();
    throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, true);
}

void throwOwnFailure(ProxyState& state, uint64_t nTicket) {
    std::unique_lock<std::mutex> lock(state.mutex());
    auto it = std::find_if(state.failures.begin(), state.failures.end(),
                           [&](const Failure& f) { return f.nTicket == nTicket; });
    if (it == state.failures.end()) {
        return;
    }
    Failure f = *it;
    state.failures.erase(it);
    lock.unlock();
    raise(f);
}

} // namespace detail
} // namespace KovaNet
