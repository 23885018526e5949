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
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

std::shared_ptr<Channel> channelOf(ProxyState& state, const KovaString& sAddress,
                                   const Target& target) {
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
    return std::static_pointer_cast<Channel>(state.spChannel);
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

void Channel::takePending() {
    if (m_nPending.load(std::memory_order_relaxed) == 0) {
        // A call queuing now waits in m_waiting: release() hands the channel to it.
        return;
    }
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        m_taking.swap(m_pending);
        m_nPending.store(0, std::memory_order_relaxed);
        // Counted under the lock: a queued entry is always seen in m_pending or in the count,
        // so a writer at the end of its idle wait never ends with entries in flight.
        size_t nQueued = 0;
        for (const Entry& entry : m_taking) {
            nQueued += entry.nReceipt != 0 ? 1 : 0;
        }
        if (nQueued > 0) {
            m_nQueuedLeft.fetch_add(nQueued);
        }
    }
    // One clock read for the batch.
    Deadline::Clock::time_point now = Deadline::Clock::now();
    for (Entry& entry : m_taking) {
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
            // while it waits behind the others.
            entry.due = now + std::chrono::milliseconds(entry.nDeadlineMs);
        }
        entry.message.setKeptFields(m_nSenderId, entry.nSequence);
        m_nTakenThrough = entry.nTicket;
        m_inFlight.push_back(std::move(entry));
    }
    m_taking.clear();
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

uint64_t Channel::enqueue(Entry&& entry) {
    entry.nTicket = ++m_nLastTicket;
    if (entry.nReceipt == 0) {
        std::lock_guard<std::mutex> stateLock(entry.pOwner->mutex());
        entry.pOwner->adoptLocked();
        ++entry.pOwner->nOutstanding;
    }
    m_pending.push_back(std::move(entry));
    m_nPending.store(m_pending.size(), std::memory_order_relaxed);
    return m_nLastTicket;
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

void sendKept(Notice& notice, const std::shared_ptr<ProxyState>& spState,
              const Deadline& deadline) {
    std::shared_ptr<Channel> spChannel = channelOf(*spState, notice.sAddress, notice.target);
    Channel& channel = *spChannel;
    auto setLast = [&](Confirmation eLast) {
        std::lock_guard<std::mutex> lock(spState->mutex());
        spState->eLast = eLast;
    };
    if (channel.m_bPlainOnly || notice.message.contentSize() > frame::kMaxFramedContent) {
        setLast(sendOnOwnConnection(notice, false, deadline));
        return;
    }
    auto waitedTooLong = [&] {
        return failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                       "the deadline passed while waiting for the kept connection.", ETIMEDOUT);
    };
    auto timedOutHere = [&] {
        return timedOut(notice.sAddress, notice.nHandle, notice.nNotificationId);
    };
    Waiter me;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    bool bHolder = false;
    if (!channel.m_bAnswers) {
        if (channel.await(q, me, deadline) != Waiter::Holder) {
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
            setLast(sendOnOwnConnection(notice, true, deadline));
            return;
        }
    }
    // The content moves into the entry, its head in the kept form; the sender id and
    // sequence are filled in by the holder that takes it.
    Entry entry;
    entry.nHandle = notice.nHandle;
    entry.nNotificationId = notice.nNotificationId;
    entry.due = deadline.end();
    entry.nWindow = static_cast<size_t>(spState->nWindow.load());
    entry.message = std::move(notice.message);
    entry.message.setFramedHead(notice.nHandle, frame::kFormKept);
    entry.pOwner = spState.get();
    entry.spOwner = spState;
    me.nTicket = channel.enqueue(std::move(entry));
    Waiter::State eState = bHolder ? Waiter::Holder : channel.await(q, me, deadline);
    if (eState == Waiter::Waiting) {
        // The deadline passed: a message still queued is taken back; one that a holder took
        // may still go.
        bool bTakenBack = channel.takeBack(me.nTicket);
        q.unlock();
        raise(bTakenBack ? waitedTooLong() : timedOutHere());
    }
    if (q.owns_lock()) {
        q.unlock();
    }
    int nError = 0;
    if (eState == Waiter::Holder) {
        HolderGuard guard(channel);
        nError = channel.drive(deadline, me.nTicket, 0);
    }
    // Only the call's own failure: a refusal of an earlier notification that came meanwhile
    // waits for the next call, since this one's notification went.
    throwOwnFailure(*spState, me.nTicket);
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
