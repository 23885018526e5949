// Reading a connection into its own buffer and taking the messages its bytes complete, in the
// order they complete. What the bytes make of a message is message assembly's answer
// (sink/Assembly.hpp); this file decides what the loop does with it.
#include "sink/LoopState.hpp"

#include "sink/Assembly.hpp"

#include "KovaLogging.hpp"

#include <algorithm>
#include <cstring>

namespace KovaNet {
namespace detail {
namespace loop {

using KovaSupport::endrecord;

namespace {

Assembly assembled(const LoopState& s, const Connection& c, bool bEnded) {
    return assembleMessage(c.head(), c.have(), bEnded, std::max(s.lim.nMaxMessage, c.nAccepted));
}

// nCounted: what the message's buffer counts for while it waits.
void queue(LoopState& s, Connection& c, Ready&& r, std::size_t nCounted = 0) {
    r.nConnection = c.nId;
    ++c.nReady;
    r.nCounted = nCounted;
    s.nQueuedBytes += r.nCounted;
    s.ready.push_back(std::move(r));
}

// c's buffer is handed on whole; c starts again with none.
std::size_t handOver(Connection& c, ByteBuffer& into) {
    std::size_t nCounted = c.nNominal;
    into = std::move(c.in);
    c.nStart = 0;
    c.nNominal = 0;
    return nCounted;
}

// What c's buffer counts for once n more bytes have arrived: the capacity a string's
// geometric growth would have given it, so the caps see what they always saw.
void counted(Connection& c, std::size_t n) {
    const std::size_t nNeed = c.in.size() + n;
    if (nNeed > c.nNominal) {
        c.nNominal = std::max(nNeed, 2 * c.nNominal);
    }
}

// Gives c's buffer room for nCapacity bytes in all; the loop's spare buffer is taken instead of
// growing when it is large enough and no more than twice that; bWhole: a larger spare may be
// taken too, while that keeps well within the held cap. Either way c counts for the spare's
// whole room from then on.
void reserveFor(LoopState& s, Connection& c, std::size_t nCapacity, bool bWhole = false) {
    if (c.in.capacity() >= nCapacity) {
        return;
    }
    const std::size_t nSpare = s.spare.heapCapacity();
    const bool bClose = nSpare >= nCapacity && nSpare / 2 <= nCapacity;
    const bool bCounted = bWhole && nSpare >= nCapacity &&
                          s.nHeldBytes + s.nQueuedBytes + nSpare <= s.lim.nMaxHeld / 2;
    if (bClose || bCounted) {
        // What c holds from now on is the spare's room, whichever way it came to take it.
        c.nNominal = std::max(c.nNominal, nSpare);
        s.spare.assign(c.in.data(), c.in.size());
        c.in.swap(s.spare);
        s.spare.release();
        s.nSpareUntil = 0;
        return;
    }
    c.in.reserve(nCapacity);
}

// Room for a read straight into c's buffer: it grows geometrically, and no further than a
// framed message's end when that is what the room is for.
void makeRoom(LoopState& s, Connection& c) {
    if (c.in.room() > 0) {
        return;
    }
    const std::size_t nSize = c.in.size();
    std::size_t nCapacity = std::max(nSize + kReadChunk, 2 * c.in.capacity());
    if (c.nAccepted > 0 && c.nStart + c.nAccepted > nSize) {
        nCapacity = std::min(nCapacity, c.nStart + c.nAccepted);
    }
    reserveFor(s, c, nCapacity, true);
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
    // The message is the rest of the buffer: it goes with it, from where it begins.
    r.nPosition = c.nStart + frame::kHeadSize;
    std::size_t nCounted = handOver(c, r.bytes);
    queue(s, c, std::move(r), nCounted);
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
        r.bProbe = a.bProbe;
        const std::size_t nEnd = c.nStart + a.nSize;
        const std::size_t nRest = c.in.size() - nEnd;
        std::size_t nCounted = 0;
        if (a.nSize - a.nHeadSize >= kReadChunk && nRest < a.nSize) {
            // A large message goes with its buffer; what follows it is copied out instead.
            ByteBuffer rest;
            rest.assign(c.in.data() + nEnd, nRest);
            r.nPosition = c.nStart + a.nHeadSize;
            nCounted = handOver(c, r.bytes);
            r.bytes.truncate(nEnd);
            c.in = std::move(rest);
            c.nNominal = c.in.heapCapacity();
        } else {
            r.bytes.assign(c.in.data() + c.nStart + a.nHeadSize, a.nSize - a.nHeadSize);
            nCounted = r.bytes.heapCapacity();
            c.nStart = nEnd;
        }
        c.bKept = true;
        c.nMessageStart = s.nNow;
        queue(s, c, std::move(r), nCounted);
    }
}

void parse(LoopState& s, Connection& c) {
    if (!take(s, c) || c.bClosed) {
        return;
    }
    if (c.nStart > 0 && (c.nStart == c.in.size() || c.nStart >= kReadChunk)) {
        c.in.eraseFront(c.nStart);
        c.nStart = 0;
    }
    if (c.in.empty()) {
        // Between messages a connection holds no buffer.
        recycle(s, std::move(c.in));
        c.nNominal = 0;
    }
    // What the buffer takes in memory, not only what it holds.
    setHeld(s, c, c.in.empty() ? 0 : c.nNominal);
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
        // Once a read's worth of a message has arrived the rest is read straight into its
        // buffer; until then reads go through the loop's chunk, so a buffer grows only by what
        // arrived, never by what a head claims.
        const bool bDirect = c.have() >= kReadChunk;
        if (bDirect) {
            makeRoom(s, c);
        }
        char* pInto = bDirect ? c.in.end() : s.chunk.data();
        std::size_t nInto = bDirect ? std::min(c.in.room(), kReadPerTurn - nTurn) : s.chunk.size();
        IoResult read = c.stream.readSome(pInto, nInto);
        if (read.nBytes > 0) {
            const std::size_t n = read.nBytes;
            if (c.bKept && c.in.size() == c.nStart) {
                // A new message on a kept connection: it is now its peer's newest.
                c.nMessageStart = s.nNow;
                touchPeer(s, c);
            }
            counted(c, n);
            if (!bDirect) {
                reserveFor(s, c, c.nNominal);
                std::memcpy(c.in.end(), s.chunk.data(), n);
            }
            c.in.grew(n);
            c.nLastByte = s.nNow;
            nTurn += n;
            if (c.nAccepted > 0 && c.have() >= c.nAccepted) {
                // The framed message is whole: its buffer ends where it does.
                break;
            }
            if (!c.bKept && bNewHead) {
                Assembly a = assembled(s, c, false);
                if (a.eForm == MessageForm::Framed && c.have() >= a.nSize) {
                    break;
                }
            }
            if (n < nInto && (c.bKept || c.phase() == Phase::Framed)) {
                // Drained for now. No framed message ends with the stream, so the poller tells
                // of more bytes or of the end as soon as a read that would block could.
                break;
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
        s.pending.nBytes += nTurn;
    }
    parse(s, c);
}

void settle(LoopState& s, Connection& c) {
    endPlain(s, c, assembled(s, c, true));
}

void recycle(LoopState& s, ByteBuffer&& bytes) {
    const std::size_t nCapacity = bytes.heapCapacity();
    if (nCapacity < kSpareAtLeast || nCapacity <= s.spare.heapCapacity() ||
        nCapacity > std::min(s.lim.nMaxMessage + kReadChunk, s.lim.nMaxHeld)) {
        bytes.release();
        return;
    }
    s.spare = std::move(bytes);
    s.spare.clear();
    s.nSpareUntil = s.nNow + kSpareKeepMs;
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
