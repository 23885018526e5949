#include "notify/KeptChannel.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/Notifier.hpp"
#include "notify/OwnConnection.hpp"

#include "platform/Io.hpp"

#include "KovaException.hpp"
#include "KovaRefusalException.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

Channel& channelOf(ProxyState& state, const KovaString& sAddress, const Target& target,
                   bool& bCountKept) {
    std::unique_lock<std::mutex> lock(state.mutex());
    state.adoptLocked();
    if (!state.failures.empty()) {
        Failure f = state.failures.front();
        state.failures.pop_front();
        lock.unlock();
        throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, true);
    }
    if (!state.spChannel || state.nChannelPid != state.nPid) {
        state.spChannel = channelFor(sAddress, target);
        state.nChannelPid = state.nPid;
    }
    Channel& channel = *static_cast<Channel*>(state.spChannel.get());
    bCountKept = bCountKept && channel.m_bAnswers && !channel.m_bPlainOnly;
    if (bCountKept) {
        ++state.nOutstanding;
    }
    return channel;
}

Waiter::State Channel::await(std::unique_lock<std::mutex>& q, Waiter& me,
                             const Deadline& deadline) {
    bool bRetry = false;
    for (;;) {
        if (me.nTicket != 0 && m_nDoneThrough >= me.nTicket) {
            // Woken to take the free channel, but written already: the next waiting call must
            // be woken instead, or nobody would write its message.
            Waiter* pNext = nullptr;
            if (bRetry && !m_bHeld && !m_waiting.empty()) {
                m_bHeld = true;
                pNext = release();
            }
            q.unlock();
            if (pNext) {
                pNext->sem.post();
            }
            return Waiter::Done;
        }
        if (!m_bHeld) {
            m_bHeld = true;
            q.unlock();
            return Waiter::Holder;
        }
        me.eState = Waiter::Waiting;
        // A call that lost the race keeps its place.
        if (bRetry) {
            m_waiting.push_front(&me);
        } else {
            m_waiting.push_back(&me);
        }
        q.unlock();
        for (;;) {
            if (me.sem.waitUntil(deadline.end())) {
                break;
            }
            q.lock();
            if (me.eState == Waiter::Waiting) {
                m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), &me));
                return Waiter::Waiting;
            }
            q.unlock();
            // The state changed just before the deadline: its post follows (from the holder
            // or the call before in the chain), and me must live until then.
            me.sem.wait();
            break;
        }
        // The post orders these reads after the change.
        if (me.eState == Waiter::Done) {
            for (Waiter* pNext : me.pNextToWake) {
                if (pNext) {
                    pNext->sem.post();
                }
            }
        }
        if (me.eState != Waiter::Retry) {
            return me.eState;
        }
        q.lock();
        bRetry = true;
    }
}

Waiter* Channel::release() {
    if (m_waiting.empty()) {
        m_bHeld = false;
        return nullptr;
    }
    Waiter* pNext = m_waiting.front();
    m_waiting.pop_front();
    if (pNext->nTicket == 0) {
        // A flush or a first contact gets the channel itself: it would rarely win a race.
        pNext->eState = Waiter::Holder;
    } else {
        // A sender races for it: a holder that comes straight back writes its message too,
        // without the hand-over.
        m_bHeld = false;
        pNext->eState = Waiter::Retry;
    }
    return pNext;
}

void Channel::gatherLocked() {
    // Counted under the lock: a queued entry is always seen in m_pending or in the count,
    // so a writer at the end of its idle wait never ends with entries in flight.
    size_t nQueued = 0;
    for (const Entry& entry : m_pending) {
        nQueued += entry.nReceipt != 0 ? 1 : 0;
    }
    if (m_taking.empty()) {
        m_taking.swap(m_pending);
    } else {
        // Behind a holder's own entry; room first, so that none is lost half moved.
        m_taking.reserve(m_taking.size() + m_pending.size());
        for (Entry& entry : m_pending) {
            m_taking.push_back(std::move(entry));
        }
        m_pending.clear();
    }
    m_nPending.store(0, std::memory_order_relaxed);
    if (nQueued > 0) {
        m_nQueuedLeft.fetch_add(nQueued);
    }
}

void Channel::admit(Entry& entry, Deadline::Clock::time_point& now) {
    // Sequences are given here, by the one holder, so that the wire sees them in order.
    // Before the sequence would wrap, a new sender id: a sink takes a sequence that is not
    // above the last one of its sender as a duplicate.
    if (m_nNextSequence == 0) {
        m_nSenderId = randomSenderId();
        m_nNextSequence = 1;
    }
    entry.nSequence = m_nNextSequence++;
    if (entry.nReceipt != 0) {
        // A queued notification's deadline runs from when it is taken for writing, not
        // while it waits behind the others; one clock read for the batch.
        if (now == Deadline::Clock::time_point()) {
            now = Deadline::Clock::now();
        }
        entry.due = now + std::chrono::milliseconds(entry.nDeadlineMs);
    }
    entry.message.setKeptFields(m_nSenderId, entry.nSequence);
    m_nTakenThrough = entry.nTicket;
    m_inFlight.push_back(std::move(entry));
}

void Channel::admitTaking() {
    Deadline::Clock::time_point now{};
    for (Entry& entry : m_taking) {
        admit(entry, now);
    }
    m_taking.clear();
}

void Channel::takePending() {
    if (m_nPending.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> q(m_queueLock);
        gatherLocked();
    }
    // A call queuing now waits in m_waiting: release() hands the channel to it.
    if (!m_taking.empty()) {
        admitTaking();
    }
}

int Channel::writeWindow(const Deadline& deadline) {
    // A window's messages go in one call where the system takes that many parts.
    constexpr size_t kMaxBatch = IOV_MAX;
    size_t nEnd = m_nSent;
    // No second message before the connection has answered once; at most each entry's
    // window unanswered, itself included.
    while (nEnd < m_inFlight.size() && (nEnd == 0 || m_bConnectionAnswered) &&
           nEnd < m_inFlight[nEnd].nWindow) {
        ++nEnd;
    }
    size_t nOffset = 0; // into the first unsent entry
    while (m_nSent < nEnd) {
        m_parts.clear();
        for (size_t i = m_nSent; i < nEnd && m_parts.size() < kMaxBatch; ++i) {
            const Message& message = m_inFlight[i].message;
            size_t nSkip = m_parts.empty() ? nOffset : 0;
            m_parts.push_back({const_cast<char*>(message.data() + nSkip), message.size() - nSkip});
        }
        iovec* parts = m_parts.data();
        size_t nParts = m_parts.size();
        IoResult r = writeVector(m_nDescriptor, parts, static_cast<int>(nParts));
        if (r.nError != 0) {
            if (!r.wouldBlock()) {
                return r.nError;
            }
            int nError = waitFor(m_nDescriptor, POLLOUT, deadline);
            m_now = Deadline::Clock::now();
            if (nError != 0) {
                return nError;
            }
            continue;
        }
        size_t nWritten = r.nBytes;
        for (size_t i = 0; i < nParts && nWritten >= parts[i].iov_len; ++i) {
            nWritten -= parts[i].iov_len;
            nOffset = 0;
            m_inFlight[m_nSent].bWritten = true;
            ++m_nSent;
        }
        nOffset += nWritten;
        if (nOffset > 0) {
            m_inFlight[m_nSent].bWritten = true;
        }
        m_lastUse = m_now;
    }
    return 0;
}

void Channel::publish() {
    uint64_t nDone =
        m_nSent < m_inFlight.size() ? m_inFlight[m_nSent].nTicket - 1 : m_nTakenThrough;
    // After a reconnection the entries go again; their calls have returned already.
    if (nDone <= m_nDoneThrough) {
        return;
    }
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        m_nDoneThrough = nDone;
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            Waiter* p = *it;
            if (p->nTicket != 0 && p->nTicket <= nDone) {
                p->eState = Waiter::Done;
                p->pNextToWake[0] = nullptr;
                p->pNextToWake[1] = nullptr;
                size_t n = m_posting.size();
                if (n > 0) {
                    // The i-th woken wakes the (2i+1)-th and (2i+2)-th.
                    m_posting[(n - 1) / 2]->pNextToWake[(n - 1) % 2] = p;
                }
                m_posting.push_back(p);
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!m_posting.empty()) {
        m_posting.front()->sem.post();
    }
    m_posting.clear();
}

void Channel::releaseOrphansLocked(std::vector<std::shared_ptr<ProxyState>>& out) {
    for (size_t i = 0; i < m_orphans.size();) {
        ProxyState* p = m_orphans[i].get();
        bool bHeld = false;
        for (const Entry& e : m_pending) {
            bHeld = bHeld || e.pOwner == p;
        }
        for (const Entry& e : m_inFlight) {
            bHeld = bHeld || e.pOwner == p;
        }
        if (bHeld) {
            ++i;
            continue;
        }
        out.push_back(std::move(m_orphans[i]));
        m_orphans.erase(m_orphans.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

uint64_t Channel::enqueue(Entry&& entry, bool bCounted) {
    entry.nTicket = ++m_nLastTicket;
    if (entry.nReceipt == 0 && !bCounted) {
        std::lock_guard<std::mutex> stateLock(entry.pOwner->mutex());
        entry.pOwner->adoptLocked();
        ++entry.pOwner->nOutstanding;
    }
    m_pending.push_back(std::move(entry));
    m_nPending.store(m_pending.size(), std::memory_order_relaxed);
    return m_nLastTicket;
}

uint64_t Channel::takeTurnLocked() {
    if (m_nPending.load(std::memory_order_relaxed) != 0) {
        gatherLocked();
    }
    m_bHeld = true;
    return ++m_nLastTicket;
}

void Channel::admitOwn(Entry&& entry, uint64_t nTicket, bool bCounted) {
    entry.nTicket = nTicket;
    if (!bCounted) {
        std::lock_guard<std::mutex> stateLock(entry.pOwner->mutex());
        entry.pOwner->adoptLocked();
        ++entry.pOwner->nOutstanding;
    }
    // Before anything goes into flight: the check looks only at a connection with nothing in
    // flight, and a message must not go on one the sink closed while it was idle.
    m_now = Deadline::Clock::now();
    if (closedWhileIdle()) {
        closeConnection();
    }
    // What was queued before it goes first.
    admitTaking();
    Deadline::Clock::time_point now = m_now;
    admit(entry, now);
}

bool Channel::takeBack(uint64_t nTicket) {
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const Entry& e) { return e.nTicket == nTicket; });
    if (it == m_pending.end()) {
        return false;
    }
    // A kept call takes back its own: its state lives with the call.
    ProxyState* pOwner = it->pOwner;
    m_pending.erase(it);
    m_nPending.store(m_pending.size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> stateLock(pOwner->mutex());
    --pOwner->nOutstanding;
    return true;
}

void sendKept(const KovaString& sAddress, const Target& target, uint32_t nHandle,
              long nNotificationId, Message& message, const std::shared_ptr<ProxyState>& spState,
              const Deadline& deadline) {
    ProxyState& state = *spState;
    // A notification that goes kept is counted as outstanding under the same lock that looks
    // the channel up.
    bool bCounted = message.contentSize() <= frame::kMaxFramedContent;
    Channel& channel = channelOf(state, sAddress, target, bCounted);
    auto setLast = [&](Confirmation eLast) {
        std::lock_guard<std::mutex> lock(state.mutex());
        state.eLast = eLast;
    };
    auto ownConnection = [&](bool bConfirm) {
        Notice notice{sAddress, target, nHandle, nNotificationId, std::move(message), nullptr};
        setLast(sendOnOwnConnection(notice, bConfirm, deadline));
    };
    if (!bCounted && (channel.m_bPlainOnly || message.contentSize() > frame::kMaxFramedContent)) {
        ownConnection(false);
        return;
    }
    auto waitedTooLong = [&] {
        return failure(sAddress, nHandle, nNotificationId,
                       "the deadline passed while waiting for the kept connection.", ETIMEDOUT);
    };
    auto timedOutHere = [&] { return timedOut(sAddress, nHandle, nNotificationId); };
    // Made only for a wait: a call that finds the channel free needs none.
    std::optional<Waiter> waiter;
    uint64_t nTicket = 0;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    bool bHolder = false;
    if (!bCounted && !channel.m_bAnswers) {
        if (channel.await(q, waiter.emplace(), deadline) != Waiter::Holder) {
            q.unlock();
            raise(waitedTooLong());
        }
        bHolder = true;
        q.lock();
        if (!channel.m_bAnswers && channel.m_inFlight.empty() && channel.m_pending.empty()) {
            q.unlock();
            HolderGuard guard(channel);
            // First contact: a connection of its own, so that a sink that does not answer
            // sees exactly one message and the end of the stream.
            ownConnection(true);
            return;
        }
    }
    // The content moves into the entry, its head in the kept form; the sender id and
    // sequence are filled in by the holder that takes it.
    Entry entry(std::move(message));
    entry.nHandle = nHandle;
    entry.nNotificationId = nNotificationId;
    entry.due = deadline.end();
    entry.nWindow = static_cast<size_t>(state.nWindow.load(std::memory_order_relaxed));
    entry.message.setFramedHead(nHandle, frame::kFormKept);
    entry.pOwner = &state;
    entry.spOwner = spState;
    // Only failures recorded after this can be the call's own.
    const uint64_t nFailuresBefore = state.nKeptFailures.load(std::memory_order_relaxed);
    Waiter::State eState = Waiter::Holder;
    // Free, or this call's already: it takes what is queued in this turn of the lock, and its
    // own entry goes into flight without a queue.
    const bool bOwnTurn = bHolder || !channel.m_bHeld;
    if (bOwnTurn) {
        nTicket = channel.takeTurnLocked();
        q.unlock();
    } else {
        Waiter& me = waiter.emplace();
        nTicket = me.nTicket = channel.enqueue(std::move(entry), bCounted);
        eState = channel.await(q, me, deadline);
    }
    if (eState == Waiter::Waiting) {
        // The deadline passed: a message still queued is taken back; one that a holder took
        // may still go.
        bool bTakenBack = channel.takeBack(nTicket);
        q.unlock();
        raise(bTakenBack ? waitedTooLong() : timedOutHere());
    }
    if (q.owns_lock()) {
        q.unlock();
    }
    int nError = 0;
    if (eState == Waiter::Holder) {
        HolderGuard guard(channel);
        if (bOwnTurn) {
            channel.admitOwn(std::move(entry), nTicket, bCounted);
        }
        nError = channel.drive(deadline, nTicket, 0);
    }
    // Only the call's own failure: a refusal of an earlier notification that came meanwhile
    // waits for the next call, since this one's notification went.
    if (state.nKeptFailures.load(std::memory_order_acquire) != nFailuresBefore) {
        throwOwnFailure(state, nTicket);
    }
    if (nError != 0) {
        raise(timedOutHere());
    }
}

void flushKept(const KovaString& sAddress, const Target& target,
               const std::shared_ptr<ProxyState>& spState, const Deadline& deadline) {
    std::shared_ptr<Channel> spChannel = channelFor(sAddress, target);
    Channel& channel = *spChannel;
    Waiter me;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    // What was queued before this call is what it waits for.
    uint64_t nAnswered = channel.m_nLastTicket;
    if (channel.await(q, me, deadline) != Waiter::Holder) {
        q.unlock();
        throw KovaException("KovaProxyDependent::flush: the deadline passed while waiting for "
                            "the kept connection to " +
                                sAddress + "; the outcome is unknown.",
                            ETIMEDOUT);
    }
    int nError = 0;
    {
        HolderGuard guard(channel);
        nError = channel.drive(deadline, 0, nAnswered);
    }
    throwPendingFailure(*spState);
    if (nError != 0) {
        throw KovaException("KovaProxyDependent::flush: answers from " + sAddress +
                                " are missing at the deadline; their outcome is unknown.",
                            ETIMEDOUT);
    }
}

} // namespace detail
} // namespace KovaNet
