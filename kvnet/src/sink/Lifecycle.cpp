// The life of a connection after its messages: retiring it, lingering while its peer may still
// write, closing it (deferred to the end of the turn for the object, at once for the
// descriptor); and the end of the loop, orderly or failed.
#include "sink/LoopState.hpp"

#include "platform/SocketOps.hpp"
#include "platform/Stream.hpp"

#include "KovaLogging.hpp"

#include <new>
#include <sys/epoll.h>

namespace KovaNet {
namespace detail {
namespace loop {

using KovaSupport::endrecord;

namespace {

void endLinger(LoopState& s, Connection& c) {
    c.bLinger = false;
    leavePeer(s, c);
    if (c.nReady > 0) {
        return; // closed after its dispatch
    }
    if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
        watch(s, c, EPOLLOUT); // closed once the answers are out
        return;
    }
    closeConnection(s, c);
}

void lingerWatched(LoopState& s, Connection& c) {
    if ((c.nEvents & EPOLLIN) == 0) {
        watch(s, c, EPOLLIN | (c.nEvents & EPOLLOUT));
    }
}

std::size_t openConnections(const LoopState& s) {
    std::size_t nOpen = 0;
    for (const auto& entry : s.connections) {
        nOpen += entry.second->bClosed ? 0 : 1;
    }
    return nOpen;
}

// Forgets every connection, closing those still open.
void closeAll(LoopState& s) {
    std::size_t nOpen = openConnections(s);
    s.connections.clear();
    s.closed.clear();
    s.pending.nOpen -= static_cast<int64_t>(nOpen);
    publish(s);
}

} // namespace

void closeConnection(LoopState& s, Connection& c) {
    if (c.bClosed) {
        return;
    }
    setTimer(s, c, 0);
    setHeld(s, c, 0);
    leavePeer(s, c);
    --s.pending.nOpen;
    // Closing the descriptor also ends its registration with epoll.
    c.fd.reset();
    // The number may be another connection's by the end of the turn.
    c.stream = SocketStream(-1);
    c.nEvents = 0;
    // The bytes go now, so that a cap that evicts frees memory at once; the object itself goes
    // at the end of the turn.
    c.in.release();
    c.nNominal = 0;
    c.nStart = 0;
    c.bClosed = true;
    s.closed.push_back(c.nId);
    wakeListener(s);
}

void reapClosed(LoopState& s) {
    for (uint64_t nId : s.closed) {
        spare(s.spareConnections, s.connections.extract(nId));
    }
    s.closed.clear();
}

Connection& addConnection(LoopState& s, uint64_t nId) {
    LoopState::ConnectionTable::node_type node;
    if (!s.spareConnections.empty()) {
        node = std::move(s.spareConnections.back());
        s.spareConnections.pop_back();
        // The freed one ends and a fresh one begins in its place (its descriptor is closed).
        Connection* pOld = node.mapped().release();
        pOld->~Connection();
        node.mapped().reset(new (pOld) Connection());
        node.key() = nId;
    }
    Connection* p = nullptr;
    if (node) {
        p = node.mapped().get();
        s.connections.insert(std::move(node));
    } else {
        auto pNew = std::make_unique<Connection>();
        p = pNew.get();
        s.connections.emplace(nId, std::move(pNew));
    }
    p->nId = nId;
    return *p;
}

void retire(LoopState& s, Connection& c) {
    c.bFinished = true;
    c.bCloseWhenDone = true;
    c.in.release();
    c.nNominal = 0;
    c.nStart = 0;
    setHeld(s, c, 0);
    c.bLinger = !c.bEof && !c.bPeerGone;
    if (!c.bLinger) {
        leavePeer(s, c);
    }
    if (c.nReady > 0) {
        rearm(s, c);
        return;
    }
    if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
        // Written now; flush watches for room only when the write would block, and closes c
        // once everything is out (and its lingering has ended).
        c.nMessageStart = now(s);
        flush(s, c);
        if (!c.bClosed) {
            if (c.bLinger) {
                lingerWatched(s, c);
            }
            rearm(s, c); // the time left for the rest of the answers
        }
        return;
    }
    if (c.bLinger) {
        lingerWatched(s, c);
        rearm(s, c);
        return;
    }
    closeConnection(s, c);
}

void discard(LoopState& s, Connection& c) {
    std::size_t nTurn = 0;
    while (nTurn < kReadPerTurn) {
        IoResult read = c.stream.readSome(s.chunk.data(), s.chunk.size());
        if (read.nBytes > 0) {
            nTurn += read.nBytes;
            continue;
        }
        if (read.wouldBlock()) {
            break;
        }
        c.bEof = true;
        c.bPeerGone = !read.bClosed;
        break;
    }
    if (nTurn > 0) {
        s.pending.nBytes += nTurn;
    }
    if (c.bEof) {
        endLinger(s, c);
    }
}

void shutDown(LoopState& s) {
    s.bEnded = true;
    s.nNow = monotonicMs();
    while (!s.ready.empty()) {
        Ready r = unqueue(s);
        dispatch(s, r);
    }
    reapClosed(s);
    for (auto& entry : s.connections) {
        Connection& c = *entry.second;
        Phase ePhase = c.phase();
        if (ePhase != Phase::Finished && c.have() > 0) {
            drop(s, &c, nullptr, KovaSinkDropReason::SinkClosing);
            if (ePhase == Phase::Framed && !c.bPeerGone) {
                // Appended here, not through answer(), which may close the connection.
                uint8_t record[frame::kAnswerSize];
                frame::encodeAnswer(record, frame::Status::SinkClosing, 0);
                c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
            }
        }
        if (c.sOut.size() > c.nOutStart && !c.bPeerGone) {
            c.stream.writeSome(c.sOut.data() + c.nOutStart, c.sOut.size() - c.nOutStart);
        }
    }
    s.toFlush.clear();
    closeAll(s);
}

int fail(LoopState& s, const char* pszWhat) {
    s.bEnded = true;
    try {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the loop failed (" << pszWhat
                    << "), the sink is down: " << s.endpoint.sAddress << endrecord;
    } catch (...) {
    }
    // Notifiers now fail to connect instead of sending into nothing.
    try {
        if (s.endpoint.closeListener) {
            s.endpoint.closeListener();
        }
    } catch (...) {
    }
    s.bListenerWatched = false;
    try {
        s.nNow = monotonicMs();
        // What was read and not dispatched is dropped; framed messages answered so, in order.
        while (!s.ready.empty()) {
            Ready r = unqueue(s);
            Connection* p = r.nConnection ? s.find(r.nConnection) : nullptr;
            // A refused message was counted when it was found; a greeting is no message.
            if (!r.bRefused && !r.bProbe) {
                drop(s, p, &r, KovaSinkDropReason::SinkClosing);
            }
            if (p && r.bFramed && !p->bPeerGone) {
                uint8_t record[frame::kAnswerSize];
                frame::encodeAnswer(record,
                                    r.bRefused ? statusOf(r.eRefusal) : frame::Status::SinkClosing,
                                    r.nSequence);
                p->sOut.append(reinterpret_cast<const char*>(record), sizeof record);
            }
        }
    } catch (...) {
    }
    try {
        shutDown(s);
    } catch (...) {
        closeAll(s);
    }
    try {
        s.shared.down(KovaSinkState::Failed, pszWhat, true);
    } catch (...) {
        s.shared.down(KovaSinkState::Failed, KovaString(), false);
    }
    return -1;
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
