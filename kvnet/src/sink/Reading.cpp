// Reading a connection into its own buffer and taking the messages its bytes complete, in the
// order they complete. What the bytes make of a message is message assembly's answer
// (sink/Assembly.hpp); this file decides what the loop does with it.
#include "sink/LoopState.hpp"

#include "sink/Assembly.hpp"

#include "KovaLogging.hpp"

#include <algorithm>

namespace KovaNet {
namespace detail {
namespace loop {

using KovaSupport::endrecord;

namespace {

Assembly assembled(const LoopState& s, const Connection& c, bool bEnded) {
    return assembleMessage(c.head(), c.have(), bEnded, std::max(s.lim.nMaxMessage, c.nAccepted));
}

void queue(LoopState& s, Connection& c, Ready&& r) {
    r.nConnection = c.nId;
    ++c.nReady;
    r.nCounted = r.sBytes.capacity();
    s.nQueuedBytes += r.nCounted;
    s.ready.push_back(std::move(r));
}

// Refuses c's current framed head with an answer, and ends c after it.
void refuseFramed(LoopState& s, Connection& c, KovaSinkDropReason eReason, uint32_t nHandle) {
    drop(s, &c, nullptr, eReason);
    Ready r;
    r.bFramed = true;
    r.bHasHandle = true;
    r.nHandle = nHandle;
    r.bRefused = true;
    r.eRefusal = eReason;
    queue(s, c, std::move(r));
    retire(s, c);
}

// The stream ended (or settled) on a plain message, or before a whole head.
void endPlain(LoopState& s, Connection& c, const Assembly& a) {
    if (a.eVerdict == Verdict::Empty) {
        if (!c.bKept) {
            // Connected and closed without a byte: another server testing whether this sink is
            // alive before it takes a name, or a notifier that gave up. No message, no drop.
            s.shared.emptyConnection();
            if (KovaSupport::KovaLogging::getInstance().isEnabled(9)) {
                KOVA_LOG(9) << "KovaLibraryCallbackSink::run: empty connection from "
                            << describe(s, &c, nullptr).sPeer << " closed" << endrecord;
            }
        } // else a kept connection ended between messages
        retire(s, c);
        return;
    }
    if (c.bRefused) {
        drop(s, &c, nullptr, KovaSinkDropReason::NotPermitted);
        retire(s, c);
        return;
    }
    if (a.eVerdict == Verdict::Malformed) {
        drop(s, &c, nullptr, KovaSinkDropReason::Malformed, a.pszDetail);
        retire(s, c);
        return;
    }
    Ready r;
    r.bHasHandle = true;
    r.nHandle = a.nHandle;
    if (c.nStart == 0) {
        r.sBytes = std::move(c.sIn);
        c.sIn.clear();
    } else {
        r.sBytes.assign(c.sIn, c.nStart, std::string::npos);
    }
    c.nStart = 0;
    r.nPosition = frame::kHeadSize;
    queue(s, c, std::move(r));
    retire(s, c);
}

// Takes what c's bytes complete; false once c is finished with.
bool take(LoopState& s, Connection& c) {
    for (;;) {
        if (c.bFinished) {
            return false;
        }
        Assembly a = assembled(s, c, c.bEof);
        bool bFramedHead = a.eForm == MessageForm::Framed || a.eForm == MessageForm::Kept;
        if (!bFramedHead && a.bHasHandle && a.eForm == MessageForm::Unknown) {
            refuseFramed(s, c, KovaSinkDropReason::Malformed, a.nHandle);
            return false;
        }
        if (!bFramedHead) {
            // Plain: to the end of the connection, or the settle time.
            if (a.eVerdict == Verdict::Incomplete) {
                return true;
            }
            if (a.eVerdict == Verdict::OverSize) {
                drop(s, &c, nullptr, KovaSinkDropReason::OverSize);
                retire(s, c);
                return false;
            }
            endPlain(s, c, a);
            return false;
        }
        if (c.bRefused) {
            refuseFramed(s, c, KovaSinkDropReason::NotPermitted, a.nHandle);
            return false;
        }
        if (a.eVerdict == Verdict::OverSize) {
            refuseFramed(s, c, KovaSinkDropReason::OverSize, a.nHandle);
            return false;
        }
        if (a.eVerdict == Verdict::Malformed) {
            drop(s, &c, nullptr, KovaSinkDropReason::Malformed, a.pszDetail);
            retire(s, c);
            return false;
        }
        if (a.eVerdict == Verdict::Incomplete) {
            c.nAccepted = a.nSize;
            return true;
        }
        c.nAccepted = 0;
        Ready r;
        r.bFramed = true;
        r.bHasHandle = true;
        r.nHandle = a.nHandle;
        r.nForm = a.eForm == MessageForm::Kept ? frame::kFormKept : frame::kFormFramed;
        r.nSender = a.nSender;
        r.nSequence = a.nSequence;
        r.sBytes.assign(c.sIn, c.nStart + a.nHeadSize, a.nSize - a.nHeadSize);
        r.bProbe = a.bProbe;
        c.nStart += a.nSize;
        c.bKept = true;
        c.nMessageStart = s.nNow;
        queue(s, c, std::move(r));
    }
}

void parse(LoopState& s, Connection& c) {
    if (!take(s, c) || c.bClosed) {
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
    setHeld(s, c, c.sIn.empty() ? 0 : c.sIn.capacity());
    evictOverHeld(s); // c itself may go
    if (!c.bClosed) {
        rearm(s, c);
    }
}

} // namespace

void readFrom(LoopState& s, Connection& c) {
    if (c.bFinished || c.bClosed) {
        return;
    }
    // A head not yet seen whole: a first message that arrives whole in the framed form is
    // answered before the end of its stream is read.
    const bool bNewHead = c.have() < frame::kHeadSize;
    std::size_t nTurn = 0;
    while (nTurn < kReadPerTurn) {
        IoResult read = c.stream.readSome(s.chunk.data(), s.chunk.size());
        if (read.nBytes > 0) {
            const std::size_t n = read.nBytes;
            if (c.bKept && c.sIn.size() == c.nStart) {
                // A new message on a kept connection: it is now its peer's newest.
                c.nMessageStart = s.nNow;
                touchPeer(s, c);
            }
            c.sIn.append(s.chunk.data(), n);
            c.nLastByte = s.nNow;
            nTurn += n;
            if (!c.bKept && bNewHead) {
                Assembly a = assembled(s, c, false);
                if (a.eForm == MessageForm::Framed && c.have() >= a.nSize) {
                    break;
                }
            }
            continue;
        }
        if (read.bClosed) {
            c.bEof = true;
            break;
        }
        if (read.wouldBlock()) {
            break;
        }
        // A reset ends the message as an orderly close would.
        c.bEof = true;
        c.bPeerGone = true;
        break;
    }
    if (nTurn > 0) {
        s.shared.count([nTurn](KovaSinkStatistics& stats) { stats.nBytesReceived += nTurn; });
    }
    parse(s, c);
}

void settle(LoopState& s, Connection& c) {
    endPlain(s, c, assembled(s, c, true));
}

Ready unqueue(LoopState& s) {
    Ready r = std::move(s.ready.front());
    s.ready.pop_front();
    s.nQueuedBytes -= std::min(s.nQueuedBytes, r.nCounted);
    r.nCounted = 0;
    return r;
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
