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
    s.toFlush.push_back(c.nId);
}

void answerProbe(LoopState& s, Connection& c) {
    if (c.bPeerGone || c.bClosed) {
        return;
    }
    uint8_t record[frame::kIdentifiedAnswerSize];
    frame::encodeIdentifiedAnswer(record, s.nInstanceId);
    c.sOut.append(reinterpret_cast<const char*>(record), sizeof record);
    s.toFlush.push_back(c.nId);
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

bool duplicate(const LoopState& s, uint64_t nSender, uint32_t nSequence) {
    auto it = s.senders.find(nSender);
    if (it == s.senders.end()) {
        return false;
    }
    return nSequence <= it->second.nSequence;
}

void remember(LoopState& s, uint64_t nSender, uint32_t nSequence) {
    auto it = s.senders.find(nSender);
    if (it == s.senders.end()) {
        s.senderOrder.push_back(nSender);
        Sender sender;
        sender.nSequence = nSequence;
        sender.position = std::prev(s.senderOrder.end());
        it = s.senders.emplace(nSender, sender).first;
    } else {
        s.senderOrder.splice(s.senderOrder.end(), s.senderOrder, it->second.position);
        it->second.nSequence = std::max(it->second.nSequence, nSequence);
    }
    it->second.nSeen = s.nNow;
    // The least recently seen go first, but none seen within the idle limit while the table is
    // under four times its size.
    while (s.senders.size() > s.lim.nMaxSenders) {
        auto itOldest = s.senders.find(s.senderOrder.front());
        if (s.nNow - itOldest->second.nSeen < s.lim.nIdleMs &&
            s.senders.size() <= 4 * s.lim.nMaxSenders) {
            break;
        }
        s.senders.erase(itOldest);
        s.senderOrder.pop_front();
    }
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
