// A proxy's settings and what its kept notifications came to, shared with the kept channels
// that carry them (which may outlive the proxy).
#pragma once

#include "notify/Outcome.hpp"
#include "notify/Ring.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

// A queued notification of a proxy from its ticket until its receipt is handed on; receipts
// go in ticket order, so one settled early waits here for those before it. Small, since one
// is made and moved for every notification: what went wrong is kept apart, only when it did.
struct QueuedTicket {
    uint64_t nTicket = 0;
    long nNotificationId = 0;
    int nOutcome = 0; // as KovaReceipt numbers it
    bool bSettled = false;
    std::unique_ptr<Failure> pFailure;
    // Records f (nothing for an empty one, a success's).
    void setFailure(const Failure& f) {
        if (f.nCode != 0 || !f.sText.empty() || !f.sReason.empty()) {
            pFailure.reset(new Failure(f));
        }
    }
};

class OwnRoute;

// Made as a shared object (a receipt on its way holds its proxy's state).
struct ProxyState : std::enable_shared_from_this<ProxyState> {
    // The delivery as the proxy numbers it, and the defaults it gives.
    std::atomic<int> nDelivery;
    std::atomic<int> nDeadlineMs;
    std::atomic<int> nWindow;

    ProxyState(int nDeliveryGiven, int nDeadlineMsGiven, int nWindowGiven,
               size_t nCapacityGiven = 0);
    ~ProxyState();
    ProxyState(const ProxyState&) = delete;
    ProxyState& operator=(const ProxyState&) = delete;

    // The lock over the rest. A child after fork gets a fresh one: the parent's may be held
    // by a thread that the child lacks.
    std::mutex& mutex();

    // Under mutex(): the process these outcomes belong to; a child forgets its parent's. The
    // process and the last outcome are also read without it, by a notification that finds its
    // outcome recorded already.
    std::atomic<pid_t> nPid{0};
    std::deque<Failure> failures;
    std::atomic<Confirmation> eLast{Confirmation::None};
    // Kept notifications of this proxy that await an answer.
    long nOutstanding = 0;
    // Failures of kept calls recorded in failures (raised under mutex()): a call that finds it
    // as it was when it queued has no failure of its own to look for.
    std::atomic<uint64_t> nKeptFailures{0};
    // Under mutex(): the kept channel of the proxy's address in process nChannelPid.
    std::shared_ptr<void> spChannel;
    pid_t nChannelPid = 0;

    // Queued delivery. The capacity, and the receipt handler (a KovaReceiptHandler, not
    // owned), read without the lock.
    std::atomic<size_t> nCapacity;
    std::atomic<void*> pHandler{nullptr};
    // Under mutex(): tickets without a receipt handed on, in ticket order; how many were queued
    // and how many receipts the handler has had (flush and the destructor wait on them).
    Ring<QueuedTicket> queued;
    uint64_t nEnqueued = 0;
    uint64_t nReceipted = 0;
    // Woken, under mutex(), when a receipt has been given (room in the queue, flush).
    std::condition_variable& changed();

    // Under mutex(): drops what a parent process left.
    void adoptLocked();

    // What the proxy worked out of its address for connections of its own, made on its
    // first notification (owned; never replaced while the proxy lives).
    std::atomic<OwnRoute*> pRoute{nullptr};

private:
    // On lines of its own: the caller, the writer and the receipt thread all take it, and
    // nothing else they use should be moved about with it.
    struct alignas(64) Lock {
        std::mutex mutex;
        std::condition_variable changed;
    };
    Lock& lock();
    std::atomic<Lock*> m_pLock;
    std::atomic<pid_t> m_nLockPid;
};

// Throws the first failure of the proxy not yet reported, if any, as an earlier
// notification's KovaRefusalException.
void throwPendingFailure(ProxyState& state);
// Throws the failure of the kept call nTicket's own notification, if one was recorded: it was
// not sent, or its connection failed before the call returned.
void throwOwnFailure(ProxyState& state, uint64_t nTicket);

} // namespace detail
} // namespace KovaNet
