// The callback sink's loop, as one state and the jobs that work on it. Each job is a group of
// free functions in its own file; they share nothing but the LoopState they are given.
//
//   sink/Loop.cpp       the turn: the wait, the watches, the timers, the order of dispatch
//   sink/Assembly.cpp   message assembly, a pure function of the bytes (sink/Assembly.hpp)
//   sink/Intake.cpp     accepting connections and datagrams: peers, caps, permission
//   sink/Reading.cpp    reading a connection and taking the messages its bytes complete
//   sink/Answers.cpp    the answers to framed messages and the table of senders
//   sink/Eviction.cpp   the bytes and connections held per peer, and who gives way at a cap
//   sink/Records.cpp    the observer, the statistics and the drop log
//   sink/Lifecycle.cpp  retiring, lingering and closing connections; the loop's end and failure
//   sink/Dispatch.cpp   running a callback with the connection it is given
//
// Closing is deferred: closeConnection ends the descriptor at once (the peer sees the close
// then, and the descriptor is free for the next accept) but the Connection stays in the table,
// marked closed, until the end of the turn. So a job may close a connection that a caller up
// the stack still holds, and the caller tests bClosed instead of looking the connection up again.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "platform/Wake.hpp"
#include "sink/ByteBuffer.hpp"
#include "sink/Gathered.hpp"
#include "sink/SinkShared.hpp"

#include "platform/Descriptor.hpp"
#include "platform/Poller.hpp"
#include "platform/Stream.hpp"
#include "wire/NotificationFrame.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace KovaNet {
namespace detail {

struct DispatchState;

namespace loop {

constexpr uint64_t kWakerId = 1;
constexpr uint64_t kListenerId = 2;
constexpr uint64_t kFirstConnectionId = 16;
constexpr std::size_t kReadChunk = 64 * 1024;
// Read from one connection per turn at most this much, so a fast sender cannot starve others.
constexpr std::size_t kReadPerTurn = 256 * 1024;
constexpr int kDatagramsPerTurn = 256;
// A message buffer at least this large is kept as the spare once its callback is done.
constexpr std::size_t kSpareAtLeast = 256 * 1024;
constexpr int kSpareKeepMs = 1000;
// Datagrams taken by one call at most (each with a buffer of kReadChunk bytes).
constexpr std::size_t kDatagramBatch = 8;
// Accepted per turn at most, so that what is accepted is dispatched before more pile up.
constexpr int kAcceptsPerTurn = 64;
// While turns find one connection each, a turn takes one without asking for another (the
// listener, watched level-triggered, is reported again while more wait); every so many turns
// it takes until none is left, so that a backlog is noticed.
constexpr int kDrainEveryTurns = 8;
constexpr int kEventsPerWait = 256;
// How long the listener rests when no descriptor or memory is left and nothing can be freed.
constexpr int kShortagePauseMs = 100;
constexpr int kDropRecordsPerSecond = 5;
constexpr uint32_t kLoopback = 0x7f000001;

// Where a connection is in its current message; derived from its bytes but for Finished.
enum class Phase { Head, Plain, Framed, Finished };

struct Connection {
    uint64_t nId = 0;
    Descriptor fd;
    SocketStream stream{-1}; // the loop's reads and writes of fd
    uint64_t nPeer = 0;
    uint32_t nPeerAddress = 0; // host order
    int nPeerPort = 0;
    long nUid = -1;
    long nPid = -1;
    ByteBuffer in;
    std::size_t nStart = 0; // where the current message begins in the buffer
    // What the buffer counts for against the caps: the capacity its own geometric growth gives
    // it, also when it was handed the loop's spare buffer, which may be larger.
    std::size_t nNominal = 0;
    bool bFinished = false; // no message is read from it any more
    bool bKept = false;     // has sent a framed message: idle between messages is allowed
    bool bEof = false;
    bool bRefused = false; // not permitted: its first head is answered, nothing dispatched
    bool bCloseWhenDone = false;
    // Dispatched or refused while its peer may still be writing: what comes is read and
    // discarded until the peer ends the stream or the deadline passes, and only then closed,
    // so that the peer never gets a reset or a broken pipe for bytes it was still writing.
    bool bLinger = false;
    bool bGreeted = false; // its greeting answered: a second one is an ordinary message
    bool bPeerGone = false;
    bool bClosed = false; // its descriptor is closed; freed at the end of the turn
    // The size of a framed message whose head was let in: a limit lowered since does not
    // refuse it half-way.
    std::size_t nAccepted = 0;
    long long nMessageStart = 0;
    long long nLastByte = 0;
    int nReady = 0;
    bool bToFlush = false; // among the connections whose answers are written after the dispatch
    std::string sOut;
    std::size_t nOutStart = 0;
    uint32_t nEvents = 0; // what epoll watches, 0 while not registered
    // Its place among its peer's incomplete connections, while it is one.
    std::list<uint64_t>::iterator peerPosition;
    bool bIncomplete = false;
    long long nDue = 0;    // the timer key, 0 for none
    std::size_t nHeld = 0; // bytes of an incomplete message counted in the held total

    std::size_t have() const { return in.size() - nStart; }
    const uint8_t* head() const { return reinterpret_cast<const uint8_t*>(in.data() + nStart); }
    Phase phase() const {
        if (bFinished) {
            return Phase::Finished;
        }
        if (have() < frame::kHeadSize) {
            return Phase::Head;
        }
        return frame::getU32(head() + 4) == 0 ? Phase::Plain : Phase::Framed;
    }
};

// A message taken and waiting for its dispatch (or, refused, for its answer).
struct Ready {
    uint64_t nConnection = 0; // 0 for a datagram
    bool bFramed = false;
    uint32_t nForm = 0;
    bool bHasHandle = false;
    uint32_t nHandle = 0;
    uint64_t nSender = 0;
    uint32_t nSequence = 0;
    // A plain message or datagram whole, or the buffer a framed message's content is in; the
    // callback reads from nPosition.
    ByteBuffer bytes;
    std::size_t nPosition = 0;
    bool bRefused = false;
    KovaSinkDropReason eRefusal = KovaSinkDropReason::Malformed;
    bool bProbe = false; // a notifier's greeting: answered with the instance id, not dispatched
    std::size_t nCounted = 0;  // the buffer's bytes counted as held while it waits
    uint32_t nPeerAddress = 0; // a datagram's sender
    int nPeerPort = 0;
};

// Messages in the order they completed. A vector read from its head and emptied once read to
// the end, so that a queue that fills and drains again allocates nothing.
class ReadyQueue {
public:
    bool empty() const { return m_nHead == m_items.size(); }
    Ready& front() { return m_items[m_nHead]; }
    void push_back(Ready&& r) { m_items.push_back(std::move(r)); }
    void pop_front() {
        if (++m_nHead == m_items.size()) {
            m_items.clear();
            m_nHead = 0;
        }
    }

private:
    std::vector<Ready> m_items;
    std::size_t m_nHead = 0;
};

struct Peer {
    std::list<uint64_t> connections; // oldest first
    std::size_t nBytes = 0;
};

struct Sender {
    uint32_t nSequence = 0;
    long long nSeen = 0;
    std::list<uint64_t>::iterator position;
};

// Counts that wait for the next update of the shared statistics, so that a notification takes
// their lock once or twice instead of at every step.
struct PendingCounts {
    uint64_t nBytes = 0;
    uint64_t nAccepted = 0;
    uint64_t nDatagrams = 0;
    int64_t nOpen = 0;
    bool any() const { return nBytes != 0 || nAccepted != 0 || nDatagrams != 0 || nOpen != 0; }
};

struct DropLog {
    long long nWindowStart = 0;
    int nInWindow = 0;
    uint64_t nSuppressed = 0;
};

// The limits as they are for one turn.
struct TurnLimits {
    int nDeadlineMs = 0;
    int nSettleMs = 0;
    std::size_t nMaxMessage = 0;
    std::size_t nMaxIncomplete = 0;
    std::size_t nMaxPerPeer = 0;
    std::size_t nMaxHeld = 0;
    int nIdleMs = 0;
    std::size_t nMaxUnsent = 0;
    std::size_t nMaxSenders = 0;
};

struct LoopState {
    LoopState(const SinkEndpoint& endpoint, KovaCallbackContainer& container,
              const SinkLimits& limits, SinkShared& shared, const Waker& waker,
              const std::atomic<bool>& bClosing, DispatchState& dispatchState);

    // What the sink gives the loop.
    const SinkEndpoint endpoint;
    KovaCallbackContainer& container;
    const SinkLimits& limits;
    SinkShared& shared;
    const Waker& waker;
    const std::atomic<bool>& bClosing;
    DispatchState& dispatchState;
    const uint64_t nInstanceId;

    // The poller and the buffers of reads.
    Poller poller;
    std::vector<char> chunk;
    // The buffer of the last large message, once its callback is done, kept for the next one
    // so that its pages are not faulted in again; let go when unused for kSpareKeepMs.
    ByteBuffer spare;
    long long nSpareUntil = 0;
    // The callback's connection, made again in place for each message.
    GatheredSlot gathered;
    std::vector<char> datagramBuffers;
    bool bListenerWatched = false;
    long long nListenerResume = 0; // when a resting listener is watched again, 0: not resting

    // Connections, by id; those marked closed go at the end of the turn.
    using ConnectionTable = std::unordered_map<uint64_t, std::unique_ptr<Connection>>;
    ConnectionTable connections;
    // Entries of connections freed, kept with their objects for the next ones, so that a
    // connection costs no allocation while they last.
    std::vector<ConnectionTable::node_type> spareConnections;
    std::vector<uint64_t> closed;
    uint64_t nNextId = kFirstConnectionId;
    int nSingleTurns = 0; // turns in a row that accepted one connection

    // Caps: incomplete connections and held bytes, per peer and in all.
    using PeerTable = std::unordered_map<uint64_t, Peer>;
    PeerTable peers;
    std::vector<PeerTable::node_type> sparePeers; // entries of peers forgotten, for reuse
    std::list<uint64_t> spareIds;                 // list cells of a peer's connections, for reuse
    std::size_t nHeldBytes = 0;
    std::size_t nQueuedBytes = 0; // buffers of messages waiting for dispatch
    std::size_t nIncomplete = 0;

    // Timers, by due time.
    using TimerSet = std::set<std::pair<long long, uint64_t>>;
    TimerSet timers;
    std::vector<TimerSet::node_type> spareTimers; // cells of timers ended, for reuse

    // Messages in the order they completed, and the connections with answers to write.
    ReadyQueue ready;
    std::vector<uint64_t> toFlush;
    // Accepted connections with a message to dispatch, not yet watched: read again once
    // answered, when the end of the stream is usually there and no watch is needed.
    std::vector<uint64_t> unwatched;
    std::vector<uint64_t> unwatchedNow; // those being read, apart so both keep their room

    // The highest sequence dispatched per sender id, least recently seen first; the entry last
    // looked up, since a kept stream's messages come from one sender (null once erased).
    std::unordered_map<uint64_t, Sender> senders;
    std::list<uint64_t> senderOrder;
    Sender* pLastSender = nullptr;
    uint64_t nLastSender = 0;

    DropLog dropLogs[kKovaSinkDropReasonCount];
    bool bDropLogsHeld = false; // some reason has records held back (false: certainly none)

    PendingCounts pending;

    TurnLimits lim;
    // The clock as last read: at the wait's end, and once after each run of dispatches. A
    // callback may have taken long since; what must measure from the moment reads it again
    // (now()), what only counts in seconds takes nNow as it is.
    long long nNow = 0;
    bool bNowStale = false;
    int rc = 0;
    bool bEnded = false; // shut down or failed: no further turn

    // The connection with that id, unless it is closed or gone.
    Connection* find(uint64_t nId) const;
    void readLimits();
};

// Updates the shared statistics with what is pending and what update does, under one lock.
template <typename F>
void count(LoopState& s, F update) {
    s.shared.count([&s, &update](KovaSinkStatistics& stats) {
        PendingCounts& p = s.pending;
        stats.nBytesReceived += p.nBytes;
        stats.nConnectionsAccepted += p.nAccepted;
        stats.nDatagrams += p.nDatagrams;
        stats.nConnectionsOpen =
            static_cast<uint64_t>(static_cast<int64_t>(stats.nConnectionsOpen) + p.nOpen);
        p = PendingCounts();
        update(stats);
    });
}

// The clock now: read again when a callback ran since it was last read.
long long now(LoopState& s);

// What is pending goes to the shared statistics.
inline void publish(LoopState& s) {
    if (s.pending.any()) {
        count(s, [](KovaSinkStatistics&) {});
    }
}

// ---- sink/Loop.cpp: watches, timers, dispatch order ------------------------------------------

void watch(LoopState& s, Connection& c, uint32_t nEvents);
void watchListener(LoopState& s, bool bWatch);
void restListener(LoopState& s);
void wakeListener(LoopState& s);
// Spare cells kept for reuse at most, of each kind.
constexpr std::size_t kSpareCells = 64;

// Keeps a cell of a table for reuse, or frees it.
template <typename Node>
void spare(std::vector<Node>& spares, Node&& node) {
    if (node && spares.size() < kSpareCells) {
        spares.push_back(std::move(node));
    }
}

// Small, and called on every read and close: defined here. Timer cells are reused.
inline void setTimer(LoopState& s, Connection& c, long long nDue) {
    if (c.nDue == nDue) {
        return;
    }
    LoopState::TimerSet::node_type node;
    if (c.nDue != 0 && nDue == 0 && s.spareTimers.size() >= kSpareCells) {
        s.timers.erase({c.nDue, c.nId}); // enough cells kept already
        c.nDue = 0;
        return;
    }
    if (c.nDue != 0) {
        node = s.timers.extract({c.nDue, c.nId});
    }
    c.nDue = nDue;
    if (nDue == 0) {
        spare(s.spareTimers, std::move(node));
        return;
    }
    if (!node && !s.spareTimers.empty()) {
        node = std::move(s.spareTimers.back());
        s.spareTimers.pop_back();
    }
    if (node) {
        node.value() = {nDue, c.nId};
        s.timers.insert(std::move(node));
    } else {
        s.timers.insert({nDue, c.nId});
    }
}

// The next moment something must happen to c: its deadline, its settle time, its idle limit,
// or the end of a flush before closing.
void rearm(LoopState& s, Connection& c);
// Dispatches one message, answers it when framed, and retires its connection when done.
void dispatch(LoopState& s, Ready& r);
void dispatchReady(LoopState& s);

// ---- sink/Intake.cpp -------------------------------------------------------------------------

void acceptConnections(LoopState& s);
void receiveDatagrams(LoopState& s);

// ---- sink/Reading.cpp ------------------------------------------------------------------------

void readFrom(LoopState& s, Connection& c);
// A plain message on c that has been silent for the settle time is taken as it is.
void settle(LoopState& s, Connection& c);
Ready unqueue(LoopState& s);
// A message buffer whose callback is done: kept as the spare when it is worth it.
void recycle(LoopState& s, ByteBuffer&& bytes);

// ---- sink/Answers.cpp ------------------------------------------------------------------------

void answer(LoopState& s, Connection& c, frame::Status eStatus, uint32_t nSequence);
// The answer to a notifier's greeting, in its turn among the connection's answers.
void answerProbe(LoopState& s, Connection& c);
void flush(LoopState& s, Connection& c);
bool duplicate(LoopState& s, uint64_t nSender, uint32_t nSequence);
void remember(LoopState& s, uint64_t nSender, uint32_t nSequence);

// ---- sink/Eviction.cpp -----------------------------------------------------------------------

void setHeld(LoopState& s, Connection& c, std::size_t nBytes);
// c joins its peer's incomplete connections, as the newest.
void joinPeer(LoopState& s, Connection& c);
// c no longer counts among its peer's incomplete connections.
void leavePeer(LoopState& s, Connection& c);
// A kept connection's new message makes it its peer's newest.
void touchPeer(LoopState& s, Connection& c);
// Drops the oldest evictable connection of the peer (bBytes: of those holding bytes); false
// when it has none.
bool evictOldest(LoopState& s, uint64_t nPeer, bool bBytes);
// The peer with the most connections (bBytes: the most bytes held) that has one to evict.
bool evictFromLargest(LoopState& s, bool bBytes);
// Evicts until the bytes held are within the cap again.
void evictOverHeld(LoopState& s);

// ---- sink/Records.cpp ------------------------------------------------------------------------

KovaSinkMessage describe(const LoopState& s, const Connection* pConnection, const Ready* pReady);
// Counts, tells the observer and records (a few records a second per reason) one drop.
// pMessage: the message as already described, when its bytes have moved on since.
void drop(LoopState& s, const Connection* pConnection, const Ready* pReady,
          KovaSinkDropReason eReason, const char* pszDetail = nullptr,
          const KovaSinkMessage* pMessage = nullptr);
// Writes the counts of the records held back in windows that have ended.
void flushDropLogs(LoopState& s);
// When the next window with records held back ends; -1 for none.
long long nextDropLogFlush(const LoopState& s);
frame::Status statusOf(KovaSinkDropReason eReason);

// ---- sink/Lifecycle.cpp ----------------------------------------------------------------------

// Closes c's descriptor and takes it out of every count; the object goes at the end of the turn.
void closeConnection(LoopState& s, Connection& c);
// A new connection in the table, fresh, with the id given; reuses a freed one's entry.
Connection& addConnection(LoopState& s, uint64_t nId);
// Frees the connections closed during the turn.
void reapClosed(LoopState& s);
// Closes c once its messages are dispatched and answered, and (lingering) its peer has ended
// its stream or the deadline has passed; what it still sends is discarded.
void retire(LoopState& s, Connection& c);
// Reads and discards what a lingering connection sends; closes it at the end of its stream.
void discard(LoopState& s, Connection& c);
// Messages not dispatched are dropped and counted; framed ones are answered where the
// connection takes it without waiting.
void shutDown(LoopState& s);
// The loop itself failed: the listener is closed at once and what was read is answered.
int fail(LoopState& s, const char* pszWhat);

// ---- sink/Dispatch.cpp -----------------------------------------------------------------------

// Runs r's callback with the connection it came on; the answer for a framed message.
frame::Status runMessage(LoopState& s, Connection* pConnection, Ready& r);

} // namespace loop
} // namespace detail
} // namespace KovaNet
