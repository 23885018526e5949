// The answers to framed messages, written without blocking and capped per connection, and the
// table of senders whose kept messages were dispatched, so that a resent one is answered
// "duplicate" instead of being dispatched again.
#include "sink/LoopState.hpp"

#include "platform/Socket.hpp"

#include <algorithm>
#include <sys/epoll.h>

namespace KovaNet {
namespace detail {
namespace loop {

namespace {

std::size_t unsentAnswers(const Connection& c) {
    return (c.sOut.size() - c.nOutStart) / frame::kAnswerSize;
}

// c's answers are written once the run of dispatches is done, all in one write.
void flushAfter(LoopState& s, Connection& c) {
    if (!c.bToFlush) {
        c.bToFlush = true;
        s.toFlush.push_back(c.nId);
    }
}

// The entry of nSender, or null.
Sender* senderOf(LoopState& s, uint64_t nSender) {
    if (s.pLastSender && s.nLastSender == nSender) {
        return s.pLastSender;
    }
    auto it = s.senders.find(nSender);
    return it == s.senders.end() ? nullptr : &it->second;
}

} // namespace

void answer(LoopState& s, Connection& c, frame::Status eStatus, uint32_t nSequence) {
    if (c.bPeerGone || c.bClosed) {
        return;
    }
    uint8_t record[frame::kAnswerSize];
    frame::encodeAnswer(record, eStatus, nSequence);
    c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
    if (unsentAnswers(c) > s.lim.nMaxUnsent) {
        // Over the cap only what the peer has left unread, not what this turn answered.
        flush(s, c);
        if (c.bClosed || c.bPeerGone) {
            return;
        }
    }
    if (unsentAnswers(c) > s.lim.nMaxUnsent) {
        // A peer that never reads its answers.
        c.sOut.clear();
        c.nOutStart = 0;
        c.bPeerGone = true;
        drop(s, &c, nullptr, KovaSinkDropReason::Evicted, "answers not read");
        shutdownSocket(c.fd.get(), SHUT_RDWR);
        retire(s, c);
        return;
    }
    flushAfter(s, c);
}

void answerProbe(LoopState& s, Connection& c) {
    if (c.bPeerGone || c.bClosed) {
        return;
    }
    uint8_t record[frame::kIdentifiedAnswerSize];
    frame::encodeIdentifiedAnswer(record, s.nInstanceId);
    c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
    flushAfter(s, c);
}

void flush(LoopState& s, Connection& c) {
    if (c.bClosed) {
        return;
    }
    while (c.sOut.size() > c.nOutStart) {
        IoResult written =
            c.stream.writeSome(c.sOut.data() + c.nOutStart, c.sOut.size() - c.nOutStart);
        if (written.nBytes > 0) {
            c.nOutStart += written.nBytes;
            continue;
        }
        if (written.wouldBlock()) {
            uint32_t nEvents = c.bFinished && !c.bLinger ? EPOLLOUT : EPOLLIN | EPOLLOUT;
            watch(s, c, nEvents);
            return;
        }
        c.bPeerGone = true;
        break;
    }
    c.sOut.clear();
    c.nOutStart = 0;
    if (c.bFinished) {
        if (c.bLinger && c.bPeerGone) {
            c.bLinger = false;
            leavePeer(s, c);
        }
        if (c.nReady == 0 && !c.bLinger) {
            closeConnection(s, c);
        } else if (c.nEvents & EPOLLOUT) {
            watch(s, c, EPOLLIN);
        }
        return;
    }
    if (c.nEvents & EPOLLOUT) {
        watch(s, c, EPOLLIN);
    }
}

bool duplicate(LoopState& s, uint64_t nSender, uint32_t nSequence) {
    const Sender* pSender = senderOf(s, nSender);
    return pSender && nSequence <= pSender->nSequence;
}

void remember(LoopState& s, uint64_t nSender, uint32_t nSequence) {
    Sender* pSender = senderOf(s, nSender);
    if (!pSender) {
        s.senderOrder.push_back(nSender);
        Sender sender;
        sender.nSequence = nSequence;
        sender.position = std::prev(s.senderOrder.end());
        pSender = &s.senders.emplace(nSender, sender).first->second;
    } else {
        if (std::next(pSender->position) != s.senderOrder.end()) {
            s.senderOrder.splice(s.senderOrder.end(), s.senderOrder, pSender->position);
        }
        pSender->nSequence = std::max(pSender->nSequence, nSequence);
    }
    // Entries stay where they are while others come and go, so the one looked up is kept.
    s.pLastSender = pSender;
    s.nLastSender = nSender;
    // The time of the turn's last clock read: a callback's length is nothing to the idle limit.
    pSender->nSeen = s.nNow;
    // The least recently seen go first, but none seen within the idle limit while the table is
    // under four times its size.
    while (s.senders.size() > s.lim.nMaxSenders) {
        auto itOldest = s.senders.find(s.senderOrder.front());
        if (s.nNow - itOldest->second.nSeen < s.lim.nIdleMs &&
            s.senders.size() <= 4 * s.lim.nMaxSenders) {
            break;
        }
        if (&itOldest->second == s.pLastSender) {
            s.pLastSender = nullptr;
        }
        s.senders.erase(itOldest);
        s.senderOrder.pop_front();
    }
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
