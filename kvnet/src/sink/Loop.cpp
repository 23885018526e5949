// The loop's turn: one wait on the poller (the listener, the wake descriptor and every
// connection), the events it reports, the timers that are due, then the messages completed in
// this turn dispatched one at a time in the order they completed; connections closed during
// the turn are freed at its end.
#include "sink/Loop.hpp"
#include "sink/LoopState.hpp"

#include "platform/Socket.hpp"
#include "platform/SocketOps.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/random.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace loop {

namespace {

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

bool control(LoopState& s, int nFd, uint64_t nId, uint32_t nEvents, uint32_t nCurrent) {
    if (nCurrent == 0) {
        return s.poller.add(nFd, nEvents, nId) == 0;
    }
    if (nEvents == 0) {
        return s.poller.remove(nFd) == 0;
    }
    return s.poller.modify(nFd, nEvents, nId) == 0;
}

void expireTimers(LoopState& s) {
    while (!s.timers.empty() && s.timers.begin()->first <= s.nNow) {
        uint64_t nId = s.timers.begin()->second;
        spare(s.spareTimers, s.timers.extract(s.timers.begin()));
        Connection* p = s.find(nId);
        if (!p) {
            continue;
        }
        Connection& c = *p;
        c.nDue = 0;
        if (c.bCloseWhenDone) {
            closeConnection(s, c); // answers that could not be written in time
            continue;
        }
        Phase ePhase = c.phase();
        std::size_t nHave = c.have();
        if (ePhase == Phase::Head && nHave == 0 && c.bKept) {
            closeConnection(s, c); // idle between messages
            continue;
        }
        bool bDeadline = s.nNow >= c.nMessageStart + s.lim.nDeadlineMs;
        if (!bDeadline && ePhase != Phase::Framed && nHave > 0 && s.lim.nSettleMs > 0 &&
            s.nNow >= c.nLastByte + s.lim.nSettleMs) {
            settle(s, c);
            continue;
        }
        if (bDeadline) {
            drop(s, &c, nullptr, KovaSinkDropReason::Deadline);
            closeConnection(s, c);
            continue;
        }
        rearm(s, c);
    }
    if (s.nListenerResume != 0 && s.nNow >= s.nListenerResume) {
        wakeListener(s);
    }
    if (s.nSpareUntil != 0 && s.nNow >= s.nSpareUntil) {
        s.spare.release();
        s.nSpareUntil = 0;
    }
    flushDropLogs(s);
}

// How long the wait may last: until the next timer, the listener's rest or the drop log's
// window ends, and at most nLimitMs (-1: no limit of the caller's).
int waitTimeout(const LoopState& s, int nLimitMs) {
    long long nNext = -1;
    if (!s.timers.empty()) {
        nNext = s.timers.begin()->first;
    }
    if (s.nListenerResume != 0 && (nNext < 0 || s.nListenerResume < nNext)) {
        nNext = s.nListenerResume;
    }
    if (s.nSpareUntil != 0 && (nNext < 0 || s.nSpareUntil < nNext)) {
        nNext = s.nSpareUntil;
    }
    long long nLog = nextDropLogFlush(s);
    if (nLog >= 0 && (nNext < 0 || nLog < nNext)) {
        nNext = nLog;
    }
    int nWait = -1;
    if (nNext >= 0) {
        long long nLeft = nNext - monotonicMs();
        nWait = nLeft <= 0 ? 0 : static_cast<int>(std::min<long long>(nLeft, 60000));
    }
    if (nLimitMs >= 0 && (nWait < 0 || nLimitMs < nWait)) {
        nWait = nLimitMs;
    }
    return nWait;
}

// The connections accepted with a message, now answered: read on (usually the end of the
// stream) and watch those that stay open.
void readUnwatched(LoopState& s) {
    while (!s.unwatched.empty()) {
        std::vector<uint64_t>& ids = s.unwatchedNow;
        ids.clear();
        ids.swap(s.unwatched);
        for (uint64_t nId : ids) {
            Connection* p = s.find(nId);
            if (!p || p->phase() == Phase::Finished || p->nEvents != 0) {
                continue;
            }
            readFrom(s, *p);
            if (!p->bClosed && p->phase() != Phase::Finished && p->nEvents == 0) {
                watch(s, *p, EPOLLIN);
            }
        }
        dispatchReady(s);
    }
}

void handle(LoopState& s, const epoll_event& event) {
    uint64_t nId = event.data.u64;
    if (nId == kWakerId) {
        return; // the test of bClosing decides
    }
    if (nId == kListenerId) {
        if (s.endpoint.eTransport == SinkTransport::Udp) {
            receiveDatagrams(s);
        } else {
            acceptConnections(s);
        }
        return;
    }
    Connection* p = s.find(nId);
    if (!p) {
        return; // closed earlier in this turn
    }
    Connection& c = *p;
    if (event.events & EPOLLOUT) {
        flush(s, c);
        if (c.bClosed) {
            return;
        }
    }
    if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
        return;
    }
    if (c.bFinished && c.bLinger) {
        discard(s, c);
        return;
    }
    if (c.bFinished) {
        if (event.events & (EPOLLHUP | EPOLLERR)) {
            c.bPeerGone = true;
            c.sOut.clear();
            c.nOutStart = 0;
            if (c.nReady == 0) {
                closeConnection(s, c);
            }
        }
        return;
    }
    readFrom(s, c);
}

} // namespace

LoopState::LoopState(const SinkEndpoint& endpoint, KovaCallbackContainer& container,
                     const SinkLimits& limits, SinkShared& shared, const Waker& waker,
                     const std::atomic<bool>& bClosing, DispatchState& dispatchState)
    : endpoint(endpoint), container(container), limits(limits), shared(shared), waker(waker),
      bClosing(bClosing), dispatchState(dispatchState), nInstanceId(newInstanceId()),
      chunk(kReadChunk),
      datagramBuffers(endpoint.eTransport == SinkTransport::Udp ? kDatagramBatch * kReadChunk : 0) {
}

long long now(LoopState& s) {
    if (s.bNowStale) {
        s.nNow = monotonicMs();
        s.bNowStale = false;
    }
    return s.nNow;
}

Connection* LoopState::find(uint64_t nId) const {
    auto it = connections.find(nId);
    return it == connections.end() || it->second->bClosed ? nullptr : it->second.get();
}

void LoopState::readLimits() {
    lim.nDeadlineMs = std::max(1, limits.nDeadlineMs.load());
    lim.nSettleMs = std::max(0, limits.nSettleMs.load());
    lim.nMaxMessage = std::max<std::size_t>(8, limits.nMaxMessage.load());
    lim.nMaxIncomplete = std::max<std::size_t>(1, limits.nMaxIncomplete.load());
    lim.nMaxPerPeer = std::max<std::size_t>(1, limits.nMaxIncompletePerPeer.load());
    lim.nMaxHeld = std::max<std::size_t>(1, limits.nMaxHeldBytes.load());
    lim.nIdleMs = std::max(1, limits.nIdleMs.load());
    lim.nMaxUnsent = std::max<std::size_t>(1, limits.nMaxUnsentAnswers.load());
    lim.nMaxSenders = std::max<std::size_t>(1, limits.nMaxSenders.load());
}

// ---- watches -------------------------------------------------------------------------------

void watch(LoopState& s, Connection& c, uint32_t nEvents) {
    if (c.bClosed || nEvents == c.nEvents) {
        return;
    }
    if (control(s, c.fd.get(), c.nId, nEvents, c.nEvents)) {
        c.nEvents = nEvents;
    }
}

void watchListener(LoopState& s, bool bWatch) {
    if (bWatch == s.bListenerWatched) {
        return;
    }
    int nError = bWatch ? s.poller.add(s.endpoint.nListener, EPOLLIN, kListenerId)
                        : s.poller.remove(s.endpoint.nListener);
    if (nError == 0) {
        s.bListenerWatched = bWatch;
    }
}

void restListener(LoopState& s) {
    watchListener(s, false);
    s.nListenerResume = s.nNow + kShortagePauseMs;
}

void wakeListener(LoopState& s) {
    if (s.nListenerResume != 0) {
        s.nListenerResume = 0;
        watchListener(s, true);
    }
}

// ---- timers --------------------------------------------------------------------------------

void rearm(LoopState& s, Connection& c) {
    long long nDue = 0;
    std::size_t nHave = c.have();
    Phase ePhase = c.phase();
    if (c.bCloseWhenDone && c.nReady == 0) {
        nDue = c.nMessageStart + s.lim.nDeadlineMs;
    } else if (ePhase == Phase::Finished || c.nReady > 0) {
        nDue = 0;
    } else if (ePhase == Phase::Framed) {
        nDue = c.nMessageStart + s.lim.nDeadlineMs;
    } else if (nHave == 0 && c.bKept) {
        nDue = c.nLastByte + s.lim.nIdleMs;
    } else {
        nDue = c.nMessageStart + s.lim.nDeadlineMs;
        if (nHave > 0 && s.lim.nSettleMs > 0) {
            nDue = std::min(nDue, c.nLastByte + s.lim.nSettleMs);
        }
    }
    setTimer(s, c, nDue);
}

// ---- dispatch ------------------------------------------------------------------------------

void dispatch(LoopState& s, Ready& r) {
    Connection* pConnection = r.nConnection ? s.find(r.nConnection) : nullptr;
    if (pConnection) {
        --pConnection->nReady;
    }
    bool bAnswer = r.bFramed && pConnection;
    frame::Status eStatus = frame::Status::Delivered;
    if (r.bProbe && !(pConnection && pConnection->bGreeted)) {
        // One identified answer per connection: a peer repeating the greeting without reading
        // gets ordinary answers, under the cap on unread answers.
        bAnswer = false;
        if (pConnection) {
            pConnection->bGreeted = true;
            answerProbe(s, *pConnection);
        }
    } else if (s.bClosing.load()) {
        drop(s, pConnection, &r, KovaSinkDropReason::SinkClosing);
        eStatus = frame::Status::SinkClosing;
    } else if (r.bRefused) {
        // Counted when it was found.
        eStatus = statusOf(r.eRefusal);
    } else if (r.bFramed && r.nForm == frame::kFormKept && duplicate(s, r.nSender, r.nSequence)) {
        eStatus = frame::Status::Duplicate;
        count(s, [](KovaSinkStatistics& stats) { ++stats.nDuplicates; });
    } else {
        eStatus = runMessage(s, pConnection, r);
    }
    if (bAnswer) {
        answer(s, *pConnection, eStatus, r.nSequence);
    }
    if (pConnection && !pConnection->bClosed && pConnection->nReady == 0) {
        if (pConnection->bCloseWhenDone) {
            retire(s, *pConnection);
        } else {
            rearm(s, *pConnection);
        }
    }
}

void dispatchReady(LoopState& s) {
    while (!s.ready.empty()) {
        Ready r = unqueue(s);
        dispatch(s, r);
        s.bNowStale = true;
    }
    now(s);
    for (uint64_t nId : s.toFlush) {
        if (Connection* p = s.find(nId)) {
            p->bToFlush = false;
            flush(s, *p);
        }
    }
    s.toFlush.clear();
}

} // namespace loop

// ---- SinkLoop ------------------------------------------------------------------------------

SinkLoop::SinkLoop(const SinkEndpoint& endpoint, KovaCallbackContainer& container,
                   const SinkLimits& limits, SinkShared& shared, const Waker& waker,
                   const std::atomic<bool>& bClosing, DispatchState& dispatch)
    : m_pState(
          new loop::LoopState(endpoint, container, limits, shared, waker, bClosing, dispatch)) {
    loop::LoopState& s = *m_pState;
    if (int nError = s.poller.open()) {
        throw KovaException("KovaLibraryCallbackSink::run: failed to create the event loop.",
                            nError);
    }
    // The loop takes from the listener until it has no more; that must never block.
    setNonBlocking(endpoint.nListener, true);
    loop::control(s, waker.fd(), loop::kWakerId, EPOLLIN, 0);
    loop::watchListener(s, true);
}

SinkLoop::~SinkLoop() = default;

bool SinkLoop::turn(int nTimeoutMs) {
    loop::LoopState& s = *m_pState;
    if (s.bEnded) {
        return false;
    }
    try {
        if (s.bClosing.load()) {
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: NULL returned from waitForClient : "
                        << s.endpoint.sAddress << ", exiting" << endrecord;
            loop::shutDown(s);
            return false;
        }
        loop::publish(s);
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: waiting for data : " << s.endpoint.sAddress
                    << endrecord;
        epoll_event events[loop::kEventsPerWait];
        int nError = 0;
        int n =
            s.poller.wait(events, loop::kEventsPerWait, loop::waitTimeout(s, nTimeoutMs), nError);
        if (n < 0) {
            KOVA_LOG(1) << "KovaLibraryCallbackSink::run: wait failed, errno=" << nError
                        << endrecord;
            // Not expected; rest instead of spinning.
            pollfd wake = {s.waker.fd(), POLLIN, 0};
            pollFor(&wake, 1,
                    nTimeoutMs >= 0 ? std::min(nTimeoutMs, loop::kShortagePauseMs)
                                    : loop::kShortagePauseMs);
            return true;
        }
        s.nNow = monotonicMs();
        s.readLimits(); // as they are after the wait, also when changed during it
        for (int i = 0; i < n; ++i) {
            loop::handle(s, events[i]);
        }
        loop::expireTimers(s);
        loop::dispatchReady(s);
        loop::readUnwatched(s);
        loop::reapClosed(s);
        loop::publish(s);
        return true;
    } catch (const std::exception& e) {
        return failed(loop::fail(s, e.what()));
    } catch (...) {
        return failed(loop::fail(s, "an unknown exception"));
    }
}

bool SinkLoop::failed(int nCode) {
    m_pState->rc = nCode;
    return false;
}

int SinkLoop::result() const {
    return m_pState->rc;
}

} // namespace detail
} // namespace KovaNet
