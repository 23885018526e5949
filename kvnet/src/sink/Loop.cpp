#include "sink/Loop.hpp"

#include "platform/SocketOps.hpp"
#include "sink/Gathered.hpp"
#include "wire/NotificationFrame.hpp"

#include "sink/Dispatch.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSinkStateObserver.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <set>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unordered_map>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

// ---- SinkShared ----------------------------------------------------------------------------

void SinkShared::setObserver(KovaSinkObserver* pObserver) {
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    m_pObserver = pObserver;
    m_bObserved.store(pObserver != nullptr);
}

void SinkShared::setPermissions(const SinkPermissions& permissions) {
    std::lock_guard<std::mutex> guard(m_permissionsMutex);
    m_permissions = permissions;
    m_bRestricted.store(permissions.restricted());
}

SinkPermissions SinkShared::permissions() const {
    std::lock_guard<std::mutex> guard(m_permissionsMutex);
    return m_permissions;
}

KovaSinkStatistics SinkShared::statistics() const {
    std::lock_guard<std::mutex> guard(m_statsMutex);
    return m_stats;
}

void SinkShared::taken(const KovaSinkMessage& message) {
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    if (!m_pObserver) {
        return;
    }
    try {
        m_pObserver->messageTaken(message);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

void SinkShared::dropped(const KovaSinkMessage& message, KovaSinkDropReason eReason) {
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    if (!m_pObserver) {
        return;
    }
    try {
        m_pObserver->messageDropped(message, eReason);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

void SinkShared::down(KovaSinkState eState, const KovaString& sReason, bool bTell) {
    m_nState.store(static_cast<int>(eState));
    if (!bTell) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    auto* pObserver = dynamic_cast<KovaSinkStateObserver*>(m_pObserver);
    if (!pObserver) {
        return;
    }
    try {
        pObserver->sinkDown(eState, sReason);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

// ---- The loop ------------------------------------------------------------------------------

namespace {

constexpr uint64_t kWakerId = 1;
constexpr uint64_t kListenerId = 2;
constexpr uint64_t kFirstConnectionId = 16;
constexpr std::size_t kReadChunk = 64 * 1024;
// Read from one connection per turn at most this much, so a fast sender cannot starve others.
constexpr std::size_t kReadPerTurn = 256 * 1024;
constexpr int kDatagramsPerTurn = 256;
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

enum class Phase { Head, Plain, Framed, Finished };

struct Connection {
    uint64_t nId = 0;
    Descriptor fd;
    uint64_t nPeer = 0;
    uint32_t nPeerAddress = 0; // host order
    int nPeerPort = 0;
    long nUid = -1;
    long nPid = -1;
    std::string sIn;
    std::size_t nStart = 0; // where the current message begins in sIn
    Phase ePhase = Phase::Head;
    std::size_t nNeed = 0; // a framed message's whole size, head included
    std::size_t nHeadSize = 0;
    bool bKept = false; // has sent a framed message: idle between messages is allowed
    bool bEof = false;
    bool bRefused = false; // not permitted: its first head is answered, nothing dispatched
    bool bCloseWhenDone = false;
    // Dispatched or refused while its peer may still be writing: what comes is read and
    // discarded until the peer ends the stream or the deadline passes, and only then closed,
    // so that the peer never gets a reset or a broken pipe for bytes it was still writing.
    bool bLinger = false;
    bool bGreeted = false; // its greeting answered: a second one is an ordinary message
    bool bPeerGone = false;
    long long nMessageStart = 0;
    long long nLastByte = 0;
    int nReady = 0;
    std::string sOut;
    std::size_t nOutStart = 0;
    uint32_t nEvents = 0; // what epoll watches, 0 while not registered
    // Its place among its peer's incomplete connections, while it is one.
    std::list<uint64_t>::iterator peerPosition;
    bool bIncomplete = false;
    long long nDue = 0;    // the timer key, 0 for none
    std::size_t nHeld = 0; // bytes of an incomplete message counted in the held total
};

struct Ready {
    uint64_t nConnection = 0; // 0 for a datagram
    bool bFramed = false;
    uint32_t nForm = 0;
    bool bHasHandle = false;
    uint32_t nHandle = 0;
    uint64_t nSender = 0;
    uint32_t nSequence = 0;
    std::string sBytes; // a plain message or datagram whole; a framed message's content
    std::size_t nPosition = 0;
    bool bRefused = false;
    KovaSinkDropReason eRefusal = KovaSinkDropReason::Malformed;
    bool bProbe = false; // a notifier's greeting: answered with the instance id, not dispatched
    std::size_t nCounted = 0;  // the buffer's bytes counted as held while it waits
    uint32_t nPeerAddress = 0; // a datagram's sender
    int nPeerPort = 0;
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

struct DropLog {
    long long nWindowStart = 0;
    int nInWindow = 0;
    uint64_t nSuppressed = 0;
};

frame::Status statusOf(KovaSinkDropReason eReason) {
    switch (eReason) {
    case KovaSinkDropReason::UnknownHandle:
        return frame::Status::UnknownHandle;
    case KovaSinkDropReason::NotPermitted:
        return frame::Status::NotPermitted;
    case KovaSinkDropReason::OverSize:
        return frame::Status::OverSize;
    case KovaSinkDropReason::CallbackThrew:
        return frame::Status::CallbackFailed;
    case KovaSinkDropReason::SinkClosing:
        return frame::Status::SinkClosing;
    default:
        return frame::Status::Malformed;
    }
}

// The sink's instance id, random for each loop: a notifier resends a lost connection's kept
// messages only to the sink that had them.
uint64_t newInstanceId() {
    uint64_t nId = 0;
    while (nId == 0) {
        if (::getrandom(&nId, sizeof nId, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nId)) {
            nId =
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(::getpid()) << 40);
        }
    }
    return nId;
}

KovaString dotted(uint32_t nAddress) {
    char sz[INET_ADDRSTRLEN];
    in_addr address;
    address.s_addr = htonl(nAddress);
    ::inet_ntop(AF_INET, &address, sz, sizeof sz);
    return sz;
}

} // namespace

struct SinkLoop::Impl {
    Impl(const SinkEndpoint& endpoint, KovaCallbackContainer& container, const SinkLimits& limits,
         SinkShared& shared, const Waker& waker, const std::atomic<bool>& bClosing,
         DispatchState& dispatchState)
        : endpoint(endpoint), container(container), limits(limits), shared(shared), waker(waker),
          bClosing(bClosing), dispatchState(dispatchState), chunk(kReadChunk),
          datagramBuffers(endpoint.eTransport == SinkTransport::Udp ? kDatagramBatch * kReadChunk
                                                                    : 0) {}

    const SinkEndpoint endpoint;
    KovaCallbackContainer& container;
    const SinkLimits& limits;
    SinkShared& shared;
    const Waker& waker;
    const std::atomic<bool>& bClosing;
    DispatchState& dispatchState;
    const uint64_t nInstanceId = newInstanceId();

    Descriptor epoll;
    std::vector<char> chunk;
    std::vector<char> datagramBuffers;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<uint64_t, Peer> peers;
    std::set<std::pair<long long, uint64_t>> timers;
    std::deque<Ready> ready;
    std::vector<uint64_t> toFlush;
    // Accepted connections with a message to dispatch, not yet watched: read again once
    // answered, when the end of the stream is usually there and no watch is needed.
    std::vector<uint64_t> unwatched;
    int nSingleTurns = 0; // turns in a row that accepted one connection
    std::unordered_map<uint64_t, Sender> senders;
    std::list<uint64_t> senderOrder; // least recently seen first
    DropLog dropLogs[kKovaSinkDropReasonCount];
    uint64_t nNextId = kFirstConnectionId;
    std::size_t nHeldBytes = 0;
    std::size_t nQueuedBytes = 0; // buffers of messages waiting for dispatch
    std::size_t nIncomplete = 0;
    bool bListenerWatched = false;
    long long nListenerResume = 0; // when a resting listener is watched again, 0: not resting
    long long nNow = 0;
    int rc = 0;

    // Snapshot of the limits for one turn.
    int nDeadlineMs = 0;
    int nSettleMs = 0;
    std::size_t nMaxMessage = 0;
    std::size_t nMaxIncomplete = 0;
    std::size_t nMaxPerPeer = 0;
    std::size_t nMaxHeld = 0;
    int nIdleMs = 0;
    std::size_t nMaxUnsent = 0;
    std::size_t nMaxSenders = 0;

    void readLimits() {
        nDeadlineMs = std::max(1, limits.nDeadlineMs.load());
        nSettleMs = std::max(0, limits.nSettleMs.load());
        nMaxMessage = std::max<std::size_t>(8, limits.nMaxMessage.load());
        nMaxIncomplete = std::max<std::size_t>(1, limits.nMaxIncomplete.load());
        nMaxPerPeer = std::max<std::size_t>(1, limits.nMaxIncompletePerPeer.load());
        nMaxHeld = std::max<std::size_t>(1, limits.nMaxHeldBytes.load());
        nIdleMs = std::max(1, limits.nIdleMs.load());
        nMaxUnsent = std::max<std::size_t>(1, limits.nMaxUnsentAnswers.load());
        nMaxSenders = std::max<std::size_t>(1, limits.nMaxSenders.load());
    }

    const char* transportName() const {
        switch (endpoint.eTransport) {
        case SinkTransport::Pipe:
            return "pipe";
        case SinkTransport::Tcp:
            return "socket";
        case SinkTransport::Udp:
            return "udp";
        }
        return "";
    }

    // ---- epoll registration ----------------------------------------------------------------

    void watch(int nFd, uint64_t nId, uint32_t nEvents, uint32_t& nCurrent) {
        if (nEvents == nCurrent) {
            return;
        }
        epoll_event event{};
        event.events = nEvents;
        event.data.u64 = nId;
        int nOp = nCurrent == 0 ? EPOLL_CTL_ADD : (nEvents == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
        if (::epoll_ctl(epoll.get(), nOp, nFd, &event) == 0) {
            nCurrent = nEvents;
        }
    }

    void watchListener(bool bWatch) {
        if (bWatch == bListenerWatched) {
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerId;
        if (::epoll_ctl(epoll.get(), bWatch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, endpoint.nListener,
                        &event) == 0) {
            bListenerWatched = bWatch;
        }
    }

    void restListener() {
        watchListener(false);
        nListenerResume = nNow + kShortagePauseMs;
    }

    void wakeListener() {
        if (nListenerResume != 0) {
            nListenerResume = 0;
            watchListener(true);
        }
    }

    // ---- messages for the observer and the records -------------------------------------------

    KovaSinkMessage describe(const Connection* pConnection, const Ready* pReady) const {
        KovaSinkMessage message;
        message.sTransport = transportName();
        message.sAddress = endpoint.sAddress;
        uint32_t nAddress = pConnection ? pConnection->nPeerAddress : pReady->nPeerAddress;
        int nPort = pConnection ? pConnection->nPeerPort : pReady->nPeerPort;
        if (endpoint.eTransport == SinkTransport::Pipe) {
            if (pConnection) {
                message.nPeerUid = pConnection->nUid;
                message.nPeerPid = pConnection->nPid;
            }
            message.sPeer = "uid " + std::to_string(message.nPeerUid) + " pid " +
                            std::to_string(message.nPeerPid);
        } else {
            message.sPeerAddress = dotted(nAddress);
            message.nPeerPort = nPort;
            message.sPeer = message.sPeerAddress + ":" + std::to_string(nPort);
        }
        if (pReady) {
            message.bHasHandle = pReady->bHasHandle;
            message.nHandle = pReady->nHandle;
            message.bFramed = pReady->bFramed;
            if (pReady->sBytes.size() > pReady->nPosition) {
                std::size_t nLength =
                    std::min(pReady->sBytes.size() - pReady->nPosition, nMaxMessage);
                message.sBytes.assign(pReady->sBytes, pReady->nPosition, nLength);
            }
        } else if (pConnection) {
            std::size_t nHave = pConnection->sIn.size() - pConnection->nStart;
            const char* pHead = pConnection->sIn.data() + pConnection->nStart;
            if (nHave >= frame::kHeadSize) {
                const uint8_t* p = reinterpret_cast<const uint8_t*>(pHead);
                message.bHasHandle = true;
                message.nHandle = frame::getU32(p);
                message.bFramed = frame::getU32(p + 4) != 0;
                std::size_t nSkip =
                    message.bFramed && frame::formOf(frame::getU32(p + 4)) == frame::kFormKept
                        ? frame::kHeadSize + frame::kKeptFieldsSize
                        : frame::kHeadSize;
                if (nHave > nSkip) {
                    message.sBytes.assign(pHead + nSkip, std::min(nHave - nSkip, nMaxMessage));
                }
            }
        }
        return message;
    }

    // Counts, tells the observer and records (a few records a second per reason) one drop.
    // pMessage: the message as already described, when its bytes have moved on since.
    void drop(const Connection* pConnection, const Ready* pReady, KovaSinkDropReason eReason,
              const char* pszDetail = nullptr, const KovaSinkMessage* pMessage = nullptr) {
        shared.count(
            [eReason](KovaSinkStatistics& stats) { ++stats.anDropped[static_cast<int>(eReason)]; });
        if (shared.observed()) {
            shared.dropped(pMessage ? *pMessage : describe(pConnection, pReady), eReason);
        }
        DropLog& log = dropLogs[static_cast<int>(eReason)];
        if (nNow - log.nWindowStart >= 1000) {
            flushDropLog(eReason);
            log.nWindowStart = nNow;
            log.nInWindow = 0;
        }
        if (log.nInWindow >= kDropRecordsPerSecond) {
            ++log.nSuppressed;
            return;
        }
        ++log.nInWindow;
        if (KovaSupport::KovaLogging::getInstance().isEnabled(1)) {
            KovaString sPeer = pMessage ? pMessage->sPeer : describe(pConnection, pReady).sPeer;
            KOVA_LOG(1) << "KovaLibraryCallbackSink::run: notification dropped ("
                        << toString(eReason) << ") from " << sPeer << (pszDetail ? ": " : "")
                        << (pszDetail ? pszDetail : "") << endrecord;
        }
    }

    void flushDropLog(KovaSinkDropReason eReason) {
        DropLog& log = dropLogs[static_cast<int>(eReason)];
        if (log.nSuppressed > 0) {
            KOVA_LOG(1) << "KovaLibraryCallbackSink::run: " << log.nSuppressed
                        << " more notifications dropped (" << toString(eReason)
                        << ") in the last second" << endrecord;
            log.nSuppressed = 0;
        }
    }

    // ---- connections -------------------------------------------------------------------------

    Connection* find(uint64_t nId) {
        auto it = connections.find(nId);
        return it == connections.end() ? nullptr : it->second.get();
    }

    void setHeld(Connection& c, std::size_t nBytes) {
        if (nBytes == c.nHeld) {
            return;
        }
        Peer& peer = peers[c.nPeer];
        nHeldBytes = nHeldBytes - c.nHeld + nBytes;
        peer.nBytes = peer.nBytes - c.nHeld + nBytes;
        c.nHeld = nBytes;
        // A peer with nothing left is forgotten, so the table stays as small as the peers now.
        if (peer.nBytes == 0 && peer.connections.empty()) {
            peers.erase(c.nPeer);
        }
    }

    void setTimer(Connection& c, long long nDue) {
        if (c.nDue == nDue) {
            return;
        }
        if (c.nDue != 0) {
            timers.erase({c.nDue, c.nId});
        }
        c.nDue = nDue;
        if (nDue != 0) {
            timers.insert({nDue, c.nId});
        }
    }

    // The next moment something must happen to c: its deadline, its settle time, its idle
    // limit, or the end of a flush before closing.
    void rearm(Connection& c) {
        long long nDue = 0;
        std::size_t nHave = c.sIn.size() - c.nStart;
        if (c.bCloseWhenDone && c.nReady == 0) {
            nDue = c.nMessageStart + nDeadlineMs;
        } else if (c.ePhase == Phase::Finished || c.nReady > 0) {
            nDue = 0;
        } else if (c.ePhase == Phase::Framed) {
            nDue = c.nMessageStart + nDeadlineMs;
        } else if (nHave == 0 && c.bKept) {
            nDue = c.nLastByte + nIdleMs;
        } else {
            nDue = c.nMessageStart + nDeadlineMs;
            if (nHave > 0 && nSettleMs > 0) {
                nDue = std::min(nDue, c.nLastByte + nSettleMs);
            }
        }
        setTimer(c, nDue);
    }

    // c no longer counts among its peer's incomplete connections.
    void leavePeer(Connection& c) {
        if (!c.bIncomplete) {
            return;
        }
        c.bIncomplete = false;
        --nIncomplete;
        auto itPeer = peers.find(c.nPeer);
        if (itPeer != peers.end()) {
            itPeer->second.connections.erase(c.peerPosition);
            if (itPeer->second.connections.empty() && itPeer->second.nBytes == 0) {
                peers.erase(itPeer);
            }
        }
    }

    void close(Connection& c) {
        setTimer(c, 0);
        setHeld(c, 0);
        leavePeer(c);
        shared.count([](KovaSinkStatistics& stats) { --stats.nConnectionsOpen; });
        // Closing the descriptor also ends its registration with epoll.
        connections.erase(c.nId);
        wakeListener();
    }

    // Closes c once its messages are dispatched and answered, and (lingering) its peer has
    // ended its stream or the deadline has passed; what it still sends is discarded. A lingering
    // connection counts against the caps on connections like an incomplete one.
    void retire(Connection& c) {
        c.ePhase = Phase::Finished;
        c.bCloseWhenDone = true;
        std::string().swap(c.sIn);
        c.nStart = 0;
        setHeld(c, 0);
        c.bLinger = !c.bEof && !c.bPeerGone;
        if (!c.bLinger) {
            leavePeer(c);
        }
        if (c.nReady > 0) {
            rearm(c);
            return;
        }
        if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
            // Written now; flush watches for room only when the write would block, and closes c
            // once everything is out (and its lingering has ended).
            uint64_t nId = c.nId;
            c.nMessageStart = nNow;
            flush(c);
            if (Connection* p = find(nId)) {
                if (p->bLinger && (p->nEvents & EPOLLIN) == 0) {
                    watch(p->fd.get(), p->nId, EPOLLIN | (p->nEvents & EPOLLOUT), p->nEvents);
                }
                rearm(*p); // the time left for the rest of the answers
            }
            return;
        }
        if (c.bLinger) {
            if ((c.nEvents & EPOLLIN) == 0) {
                watch(c.fd.get(), c.nId, EPOLLIN | (c.nEvents & EPOLLOUT), c.nEvents);
            }
            rearm(c);
            return;
        }
        close(c);
    }

    // Reads and discards what a lingering connection sends; closes it at the end of its stream.
    void discard(Connection& c) {
        std::size_t nTurn = 0;
        while (nTurn < kReadPerTurn) {
            ssize_t n = ::recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                nTurn += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            c.bEof = true;
            c.bPeerGone = n < 0;
            break;
        }
        if (nTurn > 0) {
            shared.count([nTurn](KovaSinkStatistics& stats) { stats.nBytesReceived += nTurn; });
        }
        if (c.bEof) {
            endLinger(c);
        }
    }

    void endLinger(Connection& c) {
        c.bLinger = false;
        leavePeer(c);
        if (c.nReady > 0) {
            return; // closed after its dispatch
        }
        if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
            watch(c.fd.get(), c.nId, EPOLLOUT, c.nEvents); // closed once the answers are out
            return;
        }
        close(c);
    }

    bool evictable(const Connection& c) const {
        return c.nReady == 0 && (c.ePhase != Phase::Finished || c.bLinger);
    }

    // Drops the oldest evictable connection of the peer (bBytes: of those holding bytes);
    // false when it has none.
    bool evictOldest(uint64_t nPeer, bool bBytes) {
        auto itPeer = peers.find(nPeer);
        if (itPeer == peers.end()) {
            return false;
        }
        for (uint64_t nId : itPeer->second.connections) {
            Connection* p = find(nId);
            if (p && evictable(*p) && (!bBytes || p->nHeld > 0)) {
                if (!p->bLinger) {
                    drop(p, nullptr, KovaSinkDropReason::Evicted);
                } // else its message was dispatched already: closed sooner, nothing lost
                close(*p);
                return true;
            }
        }
        return false;
    }

    // The peer with the most connections (bBytes: the most bytes held) that has one to evict.
    bool evictFromLargest(bool bBytes) {
        std::vector<std::pair<std::size_t, uint64_t>> order;
        order.reserve(peers.size());
        for (const auto& peer : peers) {
            order.push_back(
                {bBytes ? peer.second.nBytes : peer.second.connections.size(), peer.first});
        }
        std::sort(order.rbegin(), order.rend());
        for (const auto& entry : order) {
            if (evictOldest(entry.second, bBytes)) {
                return true;
            }
        }
        return false;
    }

    bool permitted(int nFd, const ucred& cred) const {
        SinkPermissions allowed = shared.permissions();
        if (std::find(allowed.users.begin(), allowed.users.end(), cred.uid) !=
                allowed.users.end() ||
            std::find(allowed.groups.begin(), allowed.groups.end(), cred.gid) !=
                allowed.groups.end()) {
            return true;
        }
        if (allowed.groups.empty()) {
            return false;
        }
#ifdef SO_PEERGROUPS
        std::vector<gid_t> groups(64);
        for (int nTry = 0; nTry < 4; ++nTry) {
            socklen_t nLength = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
            if (::getsockopt(nFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &nLength) == 0) {
                groups.resize(nLength / sizeof(gid_t));
                for (gid_t g : groups) {
                    if (std::find(allowed.groups.begin(), allowed.groups.end(), g) !=
                        allowed.groups.end()) {
                        return true;
                    }
                }
                return false;
            }
            if (errno != ERANGE) {
                return false;
            }
            groups.resize(nLength / sizeof(gid_t) + 1);
        }
#endif
        return false;
    }

    void acceptConnections() {
        bool bOne = nSingleTurns > 0 && nSingleTurns % kDrainEveryTurns != 0;
        int nTaken = acceptUpTo(bOne ? 1 : kAcceptsPerTurn);
        nSingleTurns = nTaken == 1 ? nSingleTurns + 1 : 0;
    }

    // Returns how many connections it accepted.
    int acceptUpTo(int nLimit) {
        int nTaken = 0;
        for (int nAccepted = 0; nAccepted < nLimit; ++nAccepted) {
            sockaddr_storage address{};
            socklen_t nLength = sizeof address;
            int nFd = acceptClient(endpoint.nListener, reinterpret_cast<sockaddr*>(&address),
                                   &nLength, true);
            if (nFd < 0) {
                int nError = errno;
                if (nError == EAGAIN || nError == EWOULDBLOCK) {
                    return nTaken;
                }
                if (nError == ECONNABORTED || nError == EPROTO || nError == EPERM) {
                    continue;
                }
                if ((nError == EMFILE || nError == ENFILE) && evictFromLargest(false)) {
                    continue;
                }
                if (endpoint.eTransport == SinkTransport::Tcp) {
                    KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. "
                                << nError << endrecord;
                } else {
                    KOVA_LOG(1) << "KovaLibraryCallbackSink::run: exception=" << nError
                                << " while waiting: KovaPipeServer::waitForClient: connection "
                                   "error. "
                                << endrecord;
                }
                if (nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM) {
                    restListener();
                }
                return nTaken;
            }
            ++nTaken;
            auto pConnection = std::make_unique<Connection>();
            Connection& c = *pConnection;
            c.fd.reset(nFd);
            c.nId = nNextId++;
            c.nMessageStart = c.nLastByte = nNow;
            if (endpoint.eTransport == SinkTransport::Pipe) {
                ucred cred{};
                socklen_t nCredLength = sizeof cred;
                if (::getsockopt(nFd, SOL_SOCKET, SO_PEERCRED, &cred, &nCredLength) == 0) {
                    c.nUid = static_cast<long>(cred.uid);
                    c.nPid = static_cast<long>(cred.pid);
                    c.bRefused = shared.restricted() && !permitted(nFd, cred);
                } else {
                    c.bRefused = shared.restricted();
                }
                c.nPeer = static_cast<uint64_t>(c.nUid) & 0xffffffffu;
            } else {
                const sockaddr_in& peer = reinterpret_cast<const sockaddr_in&>(address);
                c.nPeerAddress = ntohl(peer.sin_addr.s_addr);
                c.nPeerPort = ntohs(peer.sin_port);
                c.nPeer = c.nPeerAddress;
            }
            Peer& peer = peers[c.nPeer];
            peer.connections.push_back(c.nId);
            c.peerPosition = std::prev(peer.connections.end());
            c.bIncomplete = true;
            ++nIncomplete;
            uint64_t nId = c.nId;
            uint64_t nPeer = c.nPeer;
            connections.emplace(nId, std::move(pConnection));
            shared.count([](KovaSinkStatistics& stats) {
                ++stats.nConnectionsAccepted;
                ++stats.nConnectionsOpen;
            });
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: received data : " << endpoint.sAddress
                        << endrecord;
            // Over a cap, the oldest of this peer (or of the peer with the most) gives way; the
            // new connection itself when nothing older may go.
            if (peers[nPeer].connections.size() > nMaxPerPeer) {
                evictOldest(nPeer, false);
            }
            bool bFull = false;
            if (nIncomplete > nMaxIncomplete && !evictFromLargest(false)) {
                // Everything else is being dispatched; come back once something closes.
                bFull = true;
            }
            // What a notifier sends at once is usually there already.
            if (Connection* p = find(nId)) {
                readFrom(*p);
            }
            if (Connection* p = find(nId)) {
                if (p->ePhase != Phase::Finished && p->nEvents == 0) {
                    if (p->nReady > 0) {
                        unwatched.push_back(nId);
                    } else {
                        watch(p->fd.get(), p->nId, EPOLLIN, p->nEvents);
                    }
                }
            }
            if (bFull) {
                restListener();
                return nTaken;
            }
        }
        return nTaken;
    }

    void readFrom(Connection& c) {
        if (c.ePhase == Phase::Finished) {
            return;
        }
        std::size_t nTurn = 0;
        while (nTurn < kReadPerTurn) {
            ssize_t n = ::recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                if (c.bKept && c.sIn.size() == c.nStart) {
                    // A new message on a kept connection: it is now its peer's newest.
                    c.nMessageStart = nNow;
                    auto itPeer = peers.find(c.nPeer);
                    if (c.bIncomplete && itPeer != peers.end()) {
                        auto& order = itPeer->second.connections;
                        order.splice(order.end(), order, c.peerPosition);
                    }
                }
                c.sIn.append(chunk.data(), static_cast<std::size_t>(n));
                c.nLastByte = nNow;
                nTurn += static_cast<std::size_t>(n);
                if (!c.bKept && holdsWholeFramed(c)) {
                    // A confirmed notification: answered before the end of its stream is read.
                    break;
                }
                continue;
            }
            if (n == 0) {
                c.bEof = true;
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            // A reset ends the message as an orderly close would.
            c.bEof = true;
            c.bPeerGone = true;
            break;
        }
        if (nTurn > 0) {
            shared.count([nTurn](KovaSinkStatistics& stats) { stats.nBytesReceived += nTurn; });
        }
        parse(c);
    }

    // The first message of c is in the framed form without the kept fields and all there.
    static bool holdsWholeFramed(const Connection& c) {
        std::size_t nHave = c.sIn.size() - c.nStart;
        if (c.ePhase != Phase::Head || nHave < frame::kHeadSize) {
            return false;
        }
        uint32_t nWord =
            frame::getU32(reinterpret_cast<const uint8_t*>(c.sIn.data() + c.nStart) + 4);
        return nWord != 0 && frame::formOf(nWord) == frame::kFormFramed &&
               frame::kHeadSize + frame::lengthOf(nWord) <= nHave;
    }

    void queue(Connection& c, Ready&& r) {
        r.nConnection = c.nId;
        ++c.nReady;
        r.nCounted = r.sBytes.capacity();
        nQueuedBytes += r.nCounted;
        ready.push_back(std::move(r));
    }

    // The message leaves the queue: its buffer no longer counts.
    Ready unqueue() {
        Ready r = std::move(ready.front());
        ready.pop_front();
        nQueuedBytes -= std::min(nQueuedBytes, r.nCounted);
        r.nCounted = 0;
        return r;
    }

    // Refuses c's current framed head with an answer, and ends c after it.
    void refuseFramed(Connection& c, KovaSinkDropReason eReason, uint32_t nHandle) {
        Ready r;
        r.bFramed = true;
        r.bHasHandle = true;
        r.nHandle = nHandle;
        r.bRefused = true;
        r.eRefusal = eReason;
        queue(c, std::move(r));
        retire(c);
    }

    void parse(Connection& c) {
        uint64_t nId = c.nId;
        for (;;) {
            if (c.ePhase == Phase::Finished) {
                return;
            }
            std::size_t nHave = c.sIn.size() - c.nStart;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(c.sIn.data() + c.nStart);
            if (c.ePhase == Phase::Head) {
                if (nHave < frame::kHeadSize) {
                    if (c.bEof) {
                        if (nHave == 0 && c.bKept) {
                            retire(c); // a kept connection ended between messages
                        } else {
                            completePlain(c);
                        }
                        return;
                    }
                    break;
                }
                uint32_t nWord = frame::getU32(p + 4);
                if (nWord == 0) {
                    c.ePhase = Phase::Plain;
                    continue;
                }
                uint32_t nForm = frame::formOf(nWord);
                uint32_t nHandle = frame::getU32(p);
                if (nForm != frame::kFormFramed && nForm != frame::kFormKept) {
                    drop(&c, nullptr, KovaSinkDropReason::Malformed);
                    refuseFramed(c, KovaSinkDropReason::Malformed, nHandle);
                    return;
                }
                c.nHeadSize =
                    frame::kHeadSize + (nForm == frame::kFormKept ? frame::kKeptFieldsSize : 0);
                c.nNeed = c.nHeadSize + frame::lengthOf(nWord);
                if (c.bRefused) {
                    drop(&c, nullptr, KovaSinkDropReason::NotPermitted);
                    refuseFramed(c, KovaSinkDropReason::NotPermitted, nHandle);
                    return;
                }
                if (c.nNeed > nMaxMessage) {
                    drop(&c, nullptr, KovaSinkDropReason::OverSize);
                    refuseFramed(c, KovaSinkDropReason::OverSize, nHandle);
                    return;
                }
                c.ePhase = Phase::Framed;
                continue;
            }
            if (c.ePhase == Phase::Framed) {
                if (nHave < c.nNeed) {
                    if (c.bEof) {
                        drop(&c, nullptr, KovaSinkDropReason::Malformed, "cut short");
                        retire(c);
                        return;
                    }
                    break;
                }
                Ready r;
                r.bFramed = true;
                r.bHasHandle = true;
                r.nHandle = frame::getU32(p);
                r.nForm = frame::formOf(frame::getU32(p + 4));
                if (r.nForm == frame::kFormKept) {
                    r.nSender = frame::getU64(p + 8);
                    r.nSequence = frame::getU32(p + 16);
                }
                r.sBytes.assign(c.sIn, c.nStart + c.nHeadSize, c.nNeed - c.nHeadSize);
                r.bProbe = r.nForm == frame::kFormFramed && r.nHandle == frame::kProbeHandle &&
                           r.sBytes == frame::kProbeContent;
                c.nStart += c.nNeed;
                c.ePhase = Phase::Head;
                c.bKept = true;
                c.nMessageStart = nNow;
                queue(c, std::move(r));
                continue;
            }
            // Plain: to the end of the connection, or the settle time.
            if (nHave > nMaxMessage) {
                drop(&c, nullptr, KovaSinkDropReason::OverSize);
                retire(c);
                return;
            }
            if (c.bEof) {
                completePlain(c);
                return;
            }
            break;
        }
        if (!find(nId)) {
            return;
        }
        if (c.nStart > 0 && (c.nStart == c.sIn.size() || c.nStart >= kReadChunk)) {
            c.sIn.erase(0, c.nStart);
            c.nStart = 0;
        }
        if (c.sIn.empty()) {
            std::string().swap(c.sIn); // between messages a connection holds no buffer
        }
        // What the buffer takes in memory, not only what it holds.
        setHeld(c, c.sIn.empty() ? 0 : c.sIn.capacity());
        // Evicted until the bytes held are within the cap again (c itself may go).
        while (nHeldBytes + nQueuedBytes > nMaxHeld && evictFromLargest(true)) {
        }
        if (!find(nId)) {
            return;
        }
        rearm(c);
    }

    // The plain message on c is complete (the peer closed, or has settled): dispatch it.
    void completePlain(Connection& c) {
        std::size_t nHave = c.sIn.size() - c.nStart;
        if (nHave == 0 && !c.bKept) {
            // Connected and closed without a byte: another server testing whether this sink is
            // alive before it takes a name, or a notifier that gave up. No message, no drop.
            shared.emptyConnection();
            if (KovaSupport::KovaLogging::getInstance().isEnabled(9)) {
                KOVA_LOG(9) << "KovaLibraryCallbackSink::run: empty connection from "
                            << describe(&c, nullptr).sPeer << " closed" << endrecord;
            }
            retire(c);
            return;
        }
        if (c.bRefused) {
            if (nHave > 0) {
                drop(&c, nullptr, KovaSinkDropReason::NotPermitted);
            }
            retire(c);
            return;
        }
        if (nHave < frame::kHeadSize) {
            if (nHave > 0) {
                drop(&c, nullptr, KovaSinkDropReason::Malformed, "shorter than a handle");
            }
            retire(c);
            return;
        }
        Ready r;
        r.bHasHandle = true;
        r.nHandle = frame::getU32(reinterpret_cast<const uint8_t*>(c.sIn.data() + c.nStart));
        if (c.nStart == 0) {
            r.sBytes = std::move(c.sIn);
            c.sIn.clear();
        } else {
            r.sBytes.assign(c.sIn, c.nStart, std::string::npos);
        }
        c.nStart = 0;
        r.nPosition = frame::kHeadSize;
        queue(c, std::move(r));
        retire(c);
    }

    // Takes what datagrams are queued, several per call: with one notifier that is one call
    // per datagram besides the wait, with many a call for a batch.
    void receiveDatagrams() {
        const std::size_t nBatch = datagramBuffers.size() / kReadChunk;
        for (int nTaken = 0; nTaken < kDatagramsPerTurn;) {
            mmsghdr messages[kDatagramBatch];
            iovec vectors[kDatagramBatch];
            sockaddr_in senders[kDatagramBatch];
            for (std::size_t i = 0; i < nBatch; ++i) {
                vectors[i].iov_base = datagramBuffers.data() + i * kReadChunk;
                vectors[i].iov_len = kReadChunk;
                std::memset(&messages[i], 0, sizeof messages[i]);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            }
            int n = ::recvmmsg(endpoint.nListener, messages, static_cast<unsigned int>(nBatch),
                               MSG_DONTWAIT, nullptr);
            if (n < 0) {
                int nError = errno;
                if (nError == EINTR) {
                    continue;
                }
                if (nError == EAGAIN || nError == EWOULDBLOCK) {
                    return;
                }
                if (nError == ENOMEM || nError == ENOBUFS) {
                    KOVA_LOG(1) << "KovaUDPServerSocket::receive: UDP server: failed to recvfrom "
                                   "(error:"
                                << nError << ")" << endrecord;
                    restListener();
                    return;
                }
                // A queued error of an earlier send (ICMP), nothing to receive.
                ++nTaken;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                takeDatagram(static_cast<const char*>(vectors[i].iov_base), messages[i].msg_len,
                             senders[i]);
            }
            nTaken += n;
            if (n == 0 || static_cast<std::size_t>(n) < nBatch) {
                return; // what was queued; the next wait tells of more
            }
        }
    }

    void takeDatagram(const char* pData, std::size_t nSize, const sockaddr_in& sender) {
        Ready r;
        r.nPeerAddress = ntohl(sender.sin_addr.s_addr);
        r.nPeerPort = ntohs(sender.sin_port);
        shared.count([nSize](KovaSinkStatistics& stats) {
            ++stats.nDatagrams;
            stats.nBytesReceived += nSize;
        });
        r.sBytes.assign(pData, nSize);
        r.nPosition = frame::kHeadSize;
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: received data : " << endpoint.sAddress
                    << endrecord;
        if (nSize < frame::kHeadSize) {
            r.nPosition = 0;
            drop(nullptr, &r, KovaSinkDropReason::Malformed,
                 nSize == 0 ? "empty datagram" : "shorter than a handle");
            return;
        }
        r.bHasHandle = true;
        r.nHandle = frame::getU32(reinterpret_cast<const uint8_t*>(r.sBytes.data()));
        if (nSize > nMaxMessage) {
            drop(nullptr, &r, KovaSinkDropReason::OverSize);
            return;
        }
        ready.push_back(std::move(r));
    }

    // ---- timers ------------------------------------------------------------------------------

    void expireTimers() {
        while (!timers.empty() && timers.begin()->first <= nNow) {
            uint64_t nId = timers.begin()->second;
            timers.erase(timers.begin());
            Connection* p = find(nId);
            if (!p) {
                continue;
            }
            Connection& c = *p;
            c.nDue = 0;
            if (c.bCloseWhenDone) {
                close(c); // answers that could not be written in time
                continue;
            }
            std::size_t nHave = c.sIn.size() - c.nStart;
            if (c.ePhase == Phase::Head && nHave == 0 && c.bKept) {
                close(c); // idle between messages
                continue;
            }
            bool bDeadline = nNow >= c.nMessageStart + nDeadlineMs;
            if (!bDeadline && c.ePhase != Phase::Framed && nHave > 0 && nSettleMs > 0 &&
                nNow >= c.nLastByte + nSettleMs) {
                completePlain(c);
                continue;
            }
            if (bDeadline) {
                drop(&c, nullptr, KovaSinkDropReason::Deadline);
                close(c);
                continue;
            }
            rearm(c);
        }
        if (nListenerResume != 0 && nNow >= nListenerResume) {
            wakeListener();
        }
        for (int i = 0; i < kKovaSinkDropReasonCount; ++i) {
            if (dropLogs[i].nSuppressed > 0 && nNow - dropLogs[i].nWindowStart >= 1000) {
                flushDropLog(static_cast<KovaSinkDropReason>(i));
                dropLogs[i].nWindowStart = nNow;
                dropLogs[i].nInWindow = 0;
            }
        }
    }

    int waitTimeout() const {
        long long nNext = -1;
        if (!timers.empty()) {
            nNext = timers.begin()->first;
        }
        if (nListenerResume != 0 && (nNext < 0 || nListenerResume < nNext)) {
            nNext = nListenerResume;
        }
        for (const DropLog& log : dropLogs) {
            if (log.nSuppressed > 0) {
                long long nAt = log.nWindowStart + 1000;
                if (nNext < 0 || nAt < nNext) {
                    nNext = nAt;
                }
            }
        }
        if (nNext < 0) {
            return -1;
        }
        long long nWait = nNext - monotonicMs();
        return nWait <= 0 ? 0 : static_cast<int>(std::min<long long>(nWait, 60000));
    }

    // ---- answers and dedupe ------------------------------------------------------------------

    void answer(Connection& c, frame::Status eStatus, uint32_t nSequence) {
        if (c.bPeerGone) {
            return;
        }
        uint8_t record[frame::kAnswerSize];
        frame::encodeAnswer(record, eStatus, nSequence);
        c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
        if ((c.sOut.size() - c.nOutStart) / frame::kAnswerSize > nMaxUnsent) {
            // Over the cap only what the peer has left unread, not what this turn answered.
            uint64_t nId = c.nId;
            flush(c);
            Connection* p = find(nId);
            if (!p || p->bPeerGone) {
                return;
            }
        }
        if ((c.sOut.size() - c.nOutStart) / frame::kAnswerSize > nMaxUnsent) {
            // A peer that never reads its answers.
            c.sOut.clear();
            c.nOutStart = 0;
            c.bPeerGone = true;
            drop(&c, nullptr, KovaSinkDropReason::Evicted, "answers not read");
            ::shutdown(c.fd.get(), SHUT_RDWR);
            retire(c);
            return;
        }
        toFlush.push_back(c.nId);
    }

    // The answer to a notifier's greeting, in its turn among the connection's answers.
    void answerProbe(Connection& c) {
        if (c.bPeerGone) {
            return;
        }
        uint8_t record[frame::kIdentifiedAnswerSize];
        frame::encodeIdentifiedAnswer(record, nInstanceId);
        c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
        toFlush.push_back(c.nId);
    }

    void flush(Connection& c) {
        while (c.sOut.size() > c.nOutStart) {
            ssize_t n = ::send(c.fd.get(), c.sOut.data() + c.nOutStart, c.sOut.size() - c.nOutStart,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                c.nOutStart += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                uint32_t nEvents =
                    c.ePhase == Phase::Finished && !c.bLinger ? EPOLLOUT : EPOLLIN | EPOLLOUT;
                watch(c.fd.get(), c.nId, nEvents, c.nEvents);
                return;
            }
            c.bPeerGone = true;
            break;
        }
        c.sOut.clear();
        c.nOutStart = 0;
        if (c.ePhase == Phase::Finished) {
            if (c.bLinger && c.bPeerGone) {
                c.bLinger = false;
                leavePeer(c);
            }
            if (c.nReady == 0 && !c.bLinger) {
                close(c);
            } else if (c.nEvents & EPOLLOUT) {
                watch(c.fd.get(), c.nId, EPOLLIN, c.nEvents);
            }
            return;
        }
        if (c.nEvents & EPOLLOUT) {
            watch(c.fd.get(), c.nId, EPOLLIN, c.nEvents);
        }
    }

    bool duplicate(uint64_t nSender, uint32_t nSequence) {
        auto it = senders.find(nSender);
        if (it == senders.end()) {
            return false;
        }
        return nSequence <= it->second.nSequence;
    }

    void remember(uint64_t nSender, uint32_t nSequence) {
        auto it = senders.find(nSender);
        if (it == senders.end()) {
            senderOrder.push_back(nSender);
            Sender s;
            s.nSequence = nSequence;
            s.position = std::prev(senderOrder.end());
            it = senders.emplace(nSender, s).first;
        } else {
            senderOrder.splice(senderOrder.end(), senderOrder, it->second.position);
            it->second.nSequence = std::max(it->second.nSequence, nSequence);
        }
        it->second.nSeen = nNow;
        // The least recently seen go first, but none seen within the idle limit while the
        // table is under four times its size.
        while (senders.size() > nMaxSenders) {
            auto itOldest = senders.find(senderOrder.front());
            if (nNow - itOldest->second.nSeen < nIdleMs && senders.size() <= 4 * nMaxSenders) {
                break;
            }
            senders.erase(itOldest);
            senderOrder.pop_front();
        }
    }

    // ---- dispatch ----------------------------------------------------------------------------

    KovaSmartPointer<KovaConnection> connectionFor(Connection* pConnection, Ready& r) {
        PeerWrites eWrites = r.bFramed ? PeerWrites::Refused : PeerWrites::Bounded;
        // One budget for all the writes of this dispatch.
        WriteBudget budget;
        budget.nWakeFd = waker.fd();
        budget.pClosing = &bClosing;
        switch (endpoint.eTransport) {
        case SinkTransport::Pipe:
            return KovaSmartPointer<KovaConnection>(
                new GatheredPipeConnection(pConnection->fd.get(), endpoint.iAccessRights,
                                           std::move(r.sBytes), r.nPosition, eWrites, budget));
        case SinkTransport::Tcp:
            return KovaSmartPointer<KovaConnection>(new GatheredSocketConnection(
                pConnection->fd.get(), endpoint.pTcpServer, pConnection->nPeerAddress == kLoopback,
                std::move(r.sBytes), r.nPosition, eWrites, budget));
        case SinkTransport::Udp:
            break;
        }
        KovaSmartPointer<KovaConnection> spConnection(new KovaBufferConnection(
            const_cast<char*>(r.sBytes.data()), static_cast<int>(r.sBytes.size()), KovaString()));
        spConnection->setLocalAccess(r.nPeerAddress == kLoopback);
        char head[frame::kHeadSize];
        spConnection->get(head, sizeof head);
        return spConnection;
    }

    static void detach(KovaConnection* pConnection) {
        if (auto* pSocket = dynamic_cast<GatheredSocketConnection*>(pConnection)) {
            pSocket->detach();
        } else if (auto* pPipe = dynamic_cast<GatheredPipeConnection*>(pConnection)) {
            pPipe->detach();
        }
    }

    void dispatch(Ready& r) {
        Connection* pConnection = r.nConnection ? find(r.nConnection) : nullptr;
        if (pConnection) {
            --pConnection->nReady;
        }
        bool bAnswer = r.bFramed && pConnection;
        frame::Status eStatus = frame::Status::Delivered;
        if (r.bProbe && !(pConnection && pConnection->bGreeted)) {
            // One identified answer per connection: a peer repeating the greeting without
            // reading gets ordinary answers, under the cap on unread answers.
            bAnswer = false;
            if (pConnection) {
                pConnection->bGreeted = true;
                answerProbe(*pConnection);
            }
        } else if (bClosing.load()) {
            drop(pConnection, &r, KovaSinkDropReason::SinkClosing);
            eStatus = frame::Status::SinkClosing;
        } else if (r.bRefused) {
            // Counted when it was found.
            eStatus = statusOf(r.eRefusal);
        } else if (r.bFramed && r.nForm == frame::kFormKept && duplicate(r.nSender, r.nSequence)) {
            eStatus = frame::Status::Duplicate;
            shared.count([](KovaSinkStatistics& stats) { ++stats.nDuplicates; });
        } else {
            eStatus = run(pConnection, r);
        }
        if (bAnswer) {
            answer(*pConnection, eStatus, r.nSequence);
        }
        if (pConnection && find(r.nConnection) && pConnection->nReady == 0) {
            if (pConnection->bCloseWhenDone) {
                retire(*pConnection);
            } else {
                rearm(*pConnection);
            }
        }
    }

    frame::Status run(Connection* pConnection, Ready& r) {
        if (!pConnection && endpoint.eTransport != SinkTransport::Udp) {
            drop(nullptr, &r, KovaSinkDropReason::SinkClosing);
            return frame::Status::SinkClosing;
        }
        // The observer's copy of the message is made before the bytes move to the connection.
        KovaSinkMessage message;
        bool bObserved = shared.observed();
        if (bObserved) {
            message = describe(pConnection, &r);
        }
        KovaSmartPointer<KovaConnection> spConnection;
        int nCode = 0;
        KovaString sFailure;
        CallbackOutcome eOutcome = runCallback(
            container, r.nHandle, endpoint.sAddress,
            [&]() -> KovaSmartPointer<KovaConnection>& {
                if (bObserved) {
                    shared.taken(message);
                }
                spConnection = connectionFor(pConnection, r);
                return spConnection;
            },
            nCode, sFailure,
            [&]() { shared.count([](KovaSinkStatistics& stats) { ++stats.nDelivered; }); },
            &dispatchState);
        if (spConnection) {
            detach(spConnection.get());
        }
        spConnection = KovaSmartPointer<KovaConnection>();
        switch (eOutcome) {
        case CallbackOutcome::Delivered:
            if (r.nForm == frame::kFormKept) {
                remember(r.nSender, r.nSequence);
            }
            return frame::Status::Delivered;
        case CallbackOutcome::UnknownHandle:
            drop(pConnection, &r, KovaSinkDropReason::UnknownHandle);
            return frame::Status::UnknownHandle;
        case CallbackOutcome::Threw:
            break;
        }
        if (nCode != 0) {
            rc = nCode;
        }
        if (r.nForm == frame::kFormKept) {
            remember(r.nSender, r.nSequence);
        }
        drop(pConnection, &r, KovaSinkDropReason::CallbackThrew, sFailure.c_str(),
             bObserved ? &message : nullptr);
        return frame::Status::CallbackFailed;
    }

    // The connections accepted with a message, now answered: read on (usually the end of the
    // stream) and watch those that stay open.
    void readUnwatched() {
        while (!unwatched.empty()) {
            std::vector<uint64_t> ids;
            ids.swap(unwatched);
            for (uint64_t nId : ids) {
                Connection* p = find(nId);
                if (!p || p->ePhase == Phase::Finished || p->nEvents != 0) {
                    continue;
                }
                readFrom(*p);
                p = find(nId);
                if (p && p->ePhase != Phase::Finished && p->nEvents == 0) {
                    watch(p->fd.get(), p->nId, EPOLLIN, p->nEvents);
                }
            }
            dispatchReady();
        }
    }

    void dispatchReady() {
        while (!ready.empty()) {
            Ready r = unqueue();
            dispatch(r);
            nNow = monotonicMs();
        }
        for (uint64_t nId : toFlush) {
            if (Connection* p = find(nId)) {
                flush(*p);
            }
        }
        toFlush.clear();
    }

    // ---- the loop ------------------------------------------------------------------------------

    void open() {
        epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll.valid()) {
            throw KovaException("KovaLibraryCallbackSink::run: failed to create the event loop.",
                                errno);
        }
        // The loop takes from the listener until it has no more; that must never block.
        int nFlags = ::fcntl(endpoint.nListener, F_GETFL);
        if (nFlags != -1 && (nFlags & O_NONBLOCK) == 0) {
            ::fcntl(endpoint.nListener, F_SETFL, nFlags | O_NONBLOCK);
        }
        uint32_t nWakerEvents = 0;
        watch(waker.fd(), kWakerId, EPOLLIN, nWakerEvents);
        watchListener(true);
    }

    int loop() {
        epoll_event events[kEventsPerWait];
        while (!bClosing.load()) {
            readLimits();
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: waiting for data : " << endpoint.sAddress
                        << endrecord;
            int n = ::epoll_wait(epoll.get(), events, kEventsPerWait, waitTimeout());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                int nError = errno;
                KOVA_LOG(1) << "KovaLibraryCallbackSink::run: wait failed, errno=" << nError
                            << endrecord;
                // Not expected; rest instead of spinning.
                pollfd wake = {waker.fd(), POLLIN, 0};
                pollFor(&wake, 1, kShortagePauseMs);
                continue;
            }
            nNow = monotonicMs();
            readLimits(); // as they are now, also when changed during the wait
            for (int i = 0; i < n; ++i) {
                uint64_t nId = events[i].data.u64;
                if (nId == kWakerId) {
                    continue; // the loop's test of bClosing decides
                }
                if (nId == kListenerId) {
                    if (endpoint.eTransport == SinkTransport::Udp) {
                        receiveDatagrams();
                    } else {
                        acceptConnections();
                    }
                    continue;
                }
                Connection* p = find(nId);
                if (!p) {
                    continue;
                }
                if (events[i].events & EPOLLOUT) {
                    flush(*p);
                    p = find(nId);
                    if (!p) {
                        continue;
                    }
                }
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    if (p->ePhase == Phase::Finished && p->bLinger) {
                        discard(*p);
                        continue;
                    }
                    if (p->ePhase == Phase::Finished) {
                        if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                            p->bPeerGone = true;
                            p->sOut.clear();
                            p->nOutStart = 0;
                            if (p->nReady == 0) {
                                close(*p);
                            }
                        }
                        continue;
                    }
                    readFrom(*p);
                }
            }
            expireTimers();
            dispatchReady();
            readUnwatched();
        }
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: NULL returned from waitForClient : "
                    << endpoint.sAddress << ", exiting" << endrecord;
        shutDown();
        return rc;
    }

    // Messages not dispatched are dropped and counted; framed ones are answered where the
    // connection takes it without waiting.
    void shutDown() {
        nNow = monotonicMs();
        while (!ready.empty()) {
            Ready r = unqueue();
            dispatch(r);
        }
        for (auto& entry : connections) {
            Connection& c = *entry.second;
            if (c.ePhase != Phase::Finished && c.sIn.size() > c.nStart) {
                drop(&c, nullptr, KovaSinkDropReason::SinkClosing);
                if (c.ePhase == Phase::Framed && !c.bPeerGone) {
                    // Appended here, not through answer(), which may close the connection.
                    uint8_t record[frame::kAnswerSize];
                    frame::encodeAnswer(record, frame::Status::SinkClosing, 0);
                    c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
                }
            }
            if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
                ssize_t n = ::send(c.fd.get(), c.sOut.data() + c.nOutStart,
                                   c.sOut.size() - c.nOutStart, MSG_DONTWAIT | MSG_NOSIGNAL);
                (void)n;
            }
        }
        toFlush.clear();
        std::size_t nOpen = connections.size();
        connections.clear();
        shared.count([nOpen](KovaSinkStatistics& stats) { stats.nConnectionsOpen -= nOpen; });
    }

    // The loop itself failed (an exception no step handles, such as std::bad_alloc): the sink
    // says so at once instead of serving nothing. Each step goes on when an earlier one fails.
    int fail(const char* pszWhat) {
        try {
            KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the loop failed (" << pszWhat
                        << "), the sink is down: " << endpoint.sAddress << endrecord;
        } catch (...) {
        }
        // Notifiers now fail to connect instead of sending into nothing.
        try {
            if (endpoint.closeListener) {
                endpoint.closeListener();
            }
        } catch (...) {
        }
        bListenerWatched = false;
        try {
            nNow = monotonicMs();
            // What was read and not dispatched is dropped; framed messages answered so, in order.
            while (!ready.empty()) {
                Ready r = unqueue();
                Connection* p = r.nConnection ? find(r.nConnection) : nullptr;
                // A refused message was counted when it was found; a greeting is no message.
                if (!r.bRefused && !r.bProbe) {
                    drop(p, &r, KovaSinkDropReason::SinkClosing);
                }
                if (p && r.bFramed && !p->bPeerGone) {
                    uint8_t record[frame::kAnswerSize];
                    frame::encodeAnswer(
                        record, r.bRefused ? statusOf(r.eRefusal) : frame::Status::SinkClosing,
                        r.nSequence);
                    p->sOut.append(reinterpret_cast<const char*>(record), sizeof record);
                }
            }
        } catch (...) {
        }
        try {
            shutDown();
        } catch (...) {
            std::size_t nOpen = connections.size();
            connections.clear();
            shared.count([nOpen](KovaSinkStatistics& stats) { stats.nConnectionsOpen -= nOpen; });
        }
        try {
            shared.down(KovaSinkState::Failed, pszWhat, true);
        } catch (...) {
            shared.down(KovaSinkState::Failed, KovaString(), false);
        }
        return -1;
    }
};

SinkLoop::SinkLoop(const SinkEndpoint& endpoint, KovaCallbackContainer& container,
                   const SinkLimits& limits, SinkShared& shared, const Waker& waker,
                   const std::atomic<bool>& bClosing, DispatchState& dispatch)
    : m_pImpl(new Impl(endpoint, container, limits, shared, waker, bClosing, dispatch)) {
    m_pImpl->open();
}

SinkLoop::~SinkLoop() = default;

int SinkLoop::run() {
    try {
        return m_pImpl->loop();
    } catch (const std::exception& e) {
        return m_pImpl->fail(e.what());
    } catch (...) {
        return m_pImpl->fail("an unknown exception");
    }
}

} // namespace detail
} // namespace KovaNet
