// The kept channel: one connection per callback address and process, shared by the address's
// proxies. One thread at a time holds it and does its input and output for the others too:
// it takes the notifications they queued, already composed, writes as many as the window lets
// go in one call, and reads the answers for all. A new connection starts with a greeting that
// tells which sink answers; what a lost connection carried goes again only to the sink that
// had it.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"
#include "notify/ProxyState.hpp"
#include "notify/Ring.hpp"
#include "notify/SinkFacts.hpp"

#include "platform/Descriptor.hpp"
#include "platform/Futex.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <sys/uio.h>
#include <vector>

namespace KovaNet {
namespace detail {

// One notification on a kept connection, kept until its answer came.
struct Entry {
    Entry() = default;
    // Takes over a composed message (no buffer of its own is taken first).
    explicit Entry(Message&& messageGiven) : message(std::move(messageGiven)) {}
    Entry(Entry&&) = default;
    Entry& operator=(Entry&&) = default;

    // Numbers the calls in the order they queued; the sequence follows it on the wire.
    uint64_t nTicket = 0;
    uint32_t nSequence = 0;
    uint32_t nHandle = 0;
    long nNotificationId = 0;
    // The end of the deadline of the call that queued it: unanswered past it, the connection
    // is dropped.
    Deadline::Clock::time_point due;
    // The owner's window when it was queued.
    size_t nWindow = 1;
    Message message; // the kept form, resent as it is
    // The proxy whose notification it is. A kept call's entry holds its state (the proxy
    // may go before the answer comes); a queued one's proxy waits for its receipts, and one
    // that stops waiting hands its state to the channel (see m_orphans).
    ProxyState* pOwner = nullptr;
    std::shared_ptr<ProxyState> spOwner;
    // Queued delivery: the notification's ticket, for its receipt (0: a kept call's), and the
    // owner's deadline in milliseconds, which starts when the entry is taken for writing.
    uint64_t nReceipt = 0;
    int nDeadlineMs = 0;
    // Some of it has been written on some connection: it is no longer safe to call unsent.
    bool bWritten = false;
};

// The entries in flight, oldest first; only the holder uses it.
using EntryRing = Ring<Entry>;

// A counting wake-up for one waiting call, waited for on the monotonic clock (steady_clock's),
// so that a step of the system clock ends no wait early or late. A post is one atomic change,
// and a system call only when the waiter sleeps: the holder posts on its way to the next write.
class Signal {
public:
    // Once the count is raised the waiter may return and end the object; the wake after it
    // only names the address.
    void post() {
        uint32_t n = m_word.load(std::memory_order_relaxed);
        while (!m_word.compare_exchange_weak(n, (n & ~kSleeping) + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
        }
        if (n & kSleeping) {
            futexWake(m_word, 1);
        }
    }
    // True when a post came before end (and takes it).
    bool waitUntil(Deadline::Clock::time_point end) {
        for (;;) {
            if (take()) {
                return true;
            }
            if (!futexWaitUntil(m_word, kSleeping, end)) {
                return take();
            }
        }
    }
    void wait() {
        while (!take()) {
            futexWait(m_word, kSleeping);
        }
    }

private:
    static constexpr uint32_t kSleeping = 1u << 31;
    // Takes a post if there is one; else marks the waiter asleep (false).
    bool take() {
        uint32_t n = m_word.load(std::memory_order_acquire);
        for (;;) {
            uint32_t nCount = n & ~kSleeping;
            uint32_t nNext = nCount > 0 ? nCount - 1 : kSleeping;
            if (m_word.compare_exchange_weak(n, nNext, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                return nCount > 0;
            }
        }
    }
    // The posts not yet taken, and whether the waiter sleeps.
    std::atomic<uint32_t> m_word{0};
};

// A call waiting for the channel: until its message is written (or dropped), or until the
// channel is handed to it. Lives on the caller's stack; eState changes under m_queueLock, and
// whoever changes it posts sem once the lock is released, so that the woken call does not meet
// a held lock.
struct Waiter {
    // Retry: the channel was freed; another call may take it first.
    enum State { Waiting, Done, Holder, Retry };
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    Signal sem;
    // Woken calls wake one another in a tree, two each, so that the last of n wakes after
    // about log2(n) wake-ups rather than n: the holder posts only the first.
    Waiter* pNextToWake[2] = {nullptr, nullptr};
    // 0 for a call that waits only for the channel (flush, first contact).
    uint64_t nTicket = 0;
    State eState = Waiting;
};

// What this process knows of one callback address, and its kept connection.
class Channel : public SinkFacts, public std::enable_shared_from_this<Channel> {
public:
    Channel(const KovaString& sAddress, const Target& target);

    // One thread at a time holds the channel and does its input and output, for the others
    // too: it writes what they queued, in one write, and reads the answers for all.
    // On a line of its own, apart from the sink's facts that callers read.
    alignas(64) std::mutex m_queueLock;
    // Under m_queueLock: a thread holds the channel; the calls waiting, in order; messages
    // queued for the holder; the last ticket given; all tickets up to m_nDoneThrough are
    // written or dropped (written by the holder only).
    bool m_bHeld = false;
    std::deque<Waiter*> m_waiting;
    std::vector<Entry> m_pending;
    uint64_t m_nLastTicket = 0;
    uint64_t m_nDoneThrough = 0;

    // m_pending's size, for the holder to look at without the lock.
    std::atomic<size_t> m_nPending{0};

    // Queued delivery, under m_queueLock: the address's writer runs; it is woken when a
    // notification is queued; the longest deadline of the proxies that queued here.
    bool m_bWriter = false;
    std::condition_variable m_writerWake;
    // The writer waits on m_writerWake (only then is it notified).
    bool m_bWriterWaiting = false;
    int m_nQueuedDeadlineMs = 0;
    // Queued entries taken into flight and not settled yet (raised under m_queueLock as they
    // leave m_pending, lowered by the holder): the writer stays while there are any, since a
    // kept call that took them returns once its own message is written.
    // On a line of its own: the holder changes it, callers queuing write next to it.
    alignas(64) std::atomic<size_t> m_nQueuedLeft{0};
    // Under m_queueLock: the states of proxies that went while entries of theirs were still
    // here (their receipts given without them), kept until no entry points to them.
    std::vector<std::shared_ptr<ProxyState>> m_orphans;

    // With q held: queues an already composed notification (its message in the kept form)
    // for whichever call holds the channel next, and numbers it; returns its ticket. A kept
    // call's entry is counted as outstanding in its proxy's state, unless bCounted says the
    // call did so already.
    uint64_t enqueue(Entry&& entry, bool bCounted = false);
    // With q held, by a call that holds the channel or finds it free (then it holds it):
    // takes what others queued at once, so that the holder's drive needs no second turn of the
    // lock for it, and gives the call its ticket.
    uint64_t takeTurnLocked();
    // The holder, before its drive: its own entry (ticket nTicket, from takeTurnLocked) goes
    // into flight behind what was taken, counted as outstanding unless bCounted.
    void admitOwn(Entry&& entry, uint64_t nTicket, bool bCounted);
    // With q held: takes back a queued entry that no holder took yet; false when one did.
    bool takeBack(uint64_t nTicket);

    // With q held: waits until the channel is this call's (Holder), or (with a ticket) its
    // message is written (Done), or the deadline passes (Waiting, and q is held again).
    Waiter::State await(std::unique_lock<std::mutex>& q, Waiter& me, const Deadline& deadline);
    // With q held: hands the channel to the first waiting call (returned, to be posted once
    // q is released), or frees it.
    Waiter* release();

    // The rest is the holder's.
    const KovaString m_sAddress;
    const Target m_target;
    const bool m_bTcp;
    // A new sender id is taken before the sequence would wrap (m_nNextSequence 0). The
    // holder's state starts on a line of its own, apart from what callers write.
    alignas(64) uint64_t m_nSenderId;
    uint32_t m_nNextSequence = 1;
    // How long the connection must have been idle before a call looks whether the sink closed
    // it meanwhile.
    Deadline::Clock::duration m_idleCheck = std::chrono::seconds(1);
    // The instance id of the sink that answered the current (or the last) connection's
    // greeting; unknown for a sink that does not tell it (release 2.0.0).
    uint64_t m_nSinkId = 0;
    bool m_bSinkKnown = false;
    // The first m_nLost entries went on a connection that was lost before they were answered;
    // they may go again only to the sink that had them.
    size_t m_nLost = 0;
    // The connection, and its number while it is open.
    Descriptor m_connection;
    int m_nDescriptor = -1;
    // The current connection has answered once: more than one message may travel on it.
    bool m_bConnectionAnswered = false;
    int m_nLosses = 0;
    // When the connection last carried an answer or a message.
    Deadline::Clock::time_point m_lastUse;
    // The holder's reading of the clock: once per round of drive, renewed after every wait.
    Deadline::Clock::time_point m_now;
    // Under the registry's lock: when the channel was last looked up.
    Deadline::Clock::time_point m_touched;
    // Answers received and not yet handed to their entries: [m_nAnswerStart, m_nAnswerEnd).
    uint8_t m_answers[frame::kAnswerSize * 512] = {};
    size_t m_nAnswerStart = 0;
    size_t m_nAnswerEnd = 0;
    EntryRing m_inFlight;
    // The first m_nSent entries went on the current connection (or the last one).
    size_t m_nSent = 0;
    // The last ticket moved to m_inFlight; m_taking is the holder's buffer for that.
    uint64_t m_nTakenThrough = 0;
    std::vector<Entry> m_taking;
    // The holder's list of calls to wake, and its parts of one write.
    std::vector<Waiter*> m_posting;
    std::vector<iovec> m_parts;

    // A kept connection that has been idle a while may have been closed by the sink; true
    // when it has (then a message must not go on it, where no later call might notice).
    bool closedWhileIdle();

    // Sends and collects until ticket nWritten (0: none) is written and every ticket up to
    // nAnswered (0: none) is answered. Failures go to the entries' owners; returns 0 or
    // ETIMEDOUT.
    // With bRetryConnect a refused connect is tried again until the deadline (a sink that
    // opens its server anew after every message is briefly not there).
    int drive(const Deadline& deadline, uint64_t nWritten, uint64_t nAnswered,
              bool bRetryConnect = false);

    void closeConnection();

    // The first exchange of a new connection: the probe, and the sink's answer. 0 when kept
    // messages may go; else the connection is closed again and the entries are dealt with
    // (ETIMEDOUT: the deadline passed; any other code: drive returns).
    int greet(const Deadline& deadline);
    // Reports the first nCount entries as not confirmed with pszWhat (each once) and removes
    // them; those already written have their calls returned.
    void failFirst(size_t nCount, const char* pszWhat, int nCode);
    void failAll(const char* pszWhat, int nCode);
    // The holder's count of queued entries in flight, after nCount of them left it.
    void queuedLeft(size_t nCount) {
        if (nCount > 0) {
            m_nQueuedLeft.fetch_sub(std::min(nCount, m_nQueuedLeft.load()));
        }
    }
    // The holder, with q held: moves the orphans that no entry points to any more to out (to
    // be let go of once q is released).
    void releaseOrphansLocked(std::vector<std::shared_ptr<ProxyState>>& out);
    // Wakes the calls whose messages have been written (or dropped).
    void publish();
    // The oldest unanswered entry's deadline has passed: the connection is dropped.
    bool overdue() const { return overdueAt(Deadline::Clock::now()); }
    bool overdueAt(Deadline::Clock::time_point now) const {
        return m_nDescriptor >= 0 && m_nSent > 0 && now >= m_inFlight.front().due;
    }

    // Only for a child after fork: its copy of the descriptor must not keep the parent's
    // connection open.
    void abandonInChild();

private:
    // Moves the queued messages behind the ones in flight, numbering them in that order.
    void takePending();
    // With q held: moves m_pending behind what m_taking holds.
    void gatherLocked();
    // Numbers what m_taking holds and moves it into flight.
    void admitTaking();
    // Numbers one entry and moves it into flight; now is read once, for a queued one.
    void admit(Entry& entry, Deadline::Clock::time_point& now);
    // Writes the entries that the window lets go, as many in one call as it takes: 0,
    // ETIMEDOUT or the errno.
    int writeWindow(const Deadline& deadline);
    // Reads one answer and hands it to its entry's owner: 0, ETIMEDOUT, ENOTCONN (lost) or
    // EBADMSG.
    int collect(const Deadline& deadline);
    // A fresh connection closed before its first answer: the sink does not answer (any more);
    // what it may have taken is unconfirmed and the rest goes plain.
    void fallBackToPlain(const Deadline& deadline);
};

// What became of one entry: for a kept call's, recorded in its proxy's state as before; for a
// queued one, its receipt.
void settleFailed(Entry& entry, const Failure& f);
void settleAnswered(Entry& entry, const KovaString& sAddress, frame::Status eStatus);
void settleUnconfirmed(Entry& entry);

// The proxy's channel, kept in its state while the process is the same (the state holds it);
// under the same lock of the state, throws its first failure not yet reported first (as
// throwPendingFailure). With bCountKept a notification that will go kept (the channel's sink
// answers and takes the framed form) is counted as outstanding there too, and bCountKept
// tells whether it was.
Channel& channelOf(ProxyState& state, const KovaString& sAddress, const Target& target,
                   bool& bCountKept);

// A sender id for a new run of sequences: random, unless the system has no entropy yet.
uint64_t randomSenderId();

// Holds the channel from a call's turn to its end: hands it on at every exit.
class HolderGuard {
public:
    explicit HolderGuard(Channel& channel) : m_channel(channel) {}
    ~HolderGuard() {
        Waiter* pNext = nullptr;
        // Let go of once the lock is released (the last of a state may hold the channel's
        // last reference but the holder's own).
        std::vector<std::shared_ptr<ProxyState>> released;
        {
            std::lock_guard<std::mutex> q(m_channel.m_queueLock);
            if (!m_channel.m_orphans.empty()) {
                try {
                    m_channel.releaseOrphansLocked(released);
                } catch (const std::bad_alloc&) {
                    // Let go of by a later holder.
                }
            }
            pNext = m_channel.release();
            if (m_channel.m_bWriterWaiting && m_channel.m_nQueuedLeft.load() > 0) {
                // Queued entries this call took in flight: the writer reads their answers.
                m_channel.m_writerWake.notify_one();
            }
        }
        if (pNext) {
            pNext->sem.post();
        }
    }
    HolderGuard(const HolderGuard&) = delete;
    HolderGuard& operator=(const HolderGuard&) = delete;

private:
    Channel& m_channel;
};

} // namespace detail
} // namespace KovaNet
