#include "notify/OwnConnection.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/Connect.hpp"
#include "notify/ContentConnection.hpp"
#include "notify/PlainCloser.hpp"
#include "notify/SinkFacts.hpp"
#include "platform/Io.hpp"
#include "platform/Socket.hpp"

#include "KovaException.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

namespace {

// A send of a message that failed with nError (not 0): throws. nSent: how much of the message
// went. Out of line: the path of a message that goes needs none of it.
[[noreturn]] __attribute__((noinline)) void sendFailed(int nError, size_t nSent, int nDescriptor,
                                                       const KovaString& sAddress, uint32_t nHandle,
                                                       long nNotificationId) {
    if (nError == ETIMEDOUT) {
        if (nSent == 0) {
            raise(failure(sAddress, nHandle, nNotificationId,
                          "the deadline passed before anything was sent.", ETIMEDOUT));
        }
        // The end of the stream would end a plain message, and a sink that does not answer
        // may read a framed one to the end as well: closed now, the part would be taken as
        // the whole. The closer keeps the connection open, sending nothing more, until such a
        // sink has dropped it as incomplete.
        holdThenClose(nDescriptor);
        raise(failure(sAddress, nHandle, nNotificationId,
                      "the deadline passed while sending; the outcome is unknown: part of the "
                      "notification may have been received (a sink that gathers whole messages "
                      "drops it as incomplete).",
                      ETIMEDOUT));
    }
    throw KovaException("KovaProxyDependent::remoteNotify: failed to send the notification to " +
                            sAddress + ".",
                        nError);
}

// The message on its connection: the plain form, or with bConfirm the framed form and the
// sink's answer. pFacts: what is known of the sink (with bConfirm only). Inline in both ways of
// sending: passing its many arguments would cost as much as much of what it does.
inline __attribute__((always_inline)) Confirmation
exchange(int nDescriptor, Message& message, const KovaString& sAddress, uint32_t nHandle,
         long nNotificationId, SinkFacts* pFacts, bool bConfirm, const Deadline& deadline,
         bool* pbWritten) {
    if (message.contentSize() > frame::kMaxFramedContent) {
        bConfirm = false;
    }
    // A fresh connection carries the framed form without the kept fields: a sink that does
    // not answer then still reads the handle and exactly the content.
    if (bConfirm) {
        message.setFramedHead(nHandle, frame::kFormFramed);
    } else {
        message.setPlainHead(nHandle);
    }
    // Most messages go in one send; the loop, which waits for room, takes the rest.
    const IoResult first = io::OneBuffer(message.data(), message.size())
                               .send(nDescriptor, MSG_NOSIGNAL | MSG_DONTWAIT);
    size_t nSent = first.nBytes;
    int nError = first.wouldBlock() ? 0 : first.nError;
    if (nError == 0 && nSent < message.size()) {
        size_t nMore = 0;
        nError = sendBefore(nDescriptor, message.data() + nSent, message.size() - nSent, deadline,
                            &nMore);
        nSent += nMore;
    }
    if (pbWritten && nSent > 0) {
        *pbWritten = true;
    }
    if (nError != 0) {
        sendFailed(nError, nSent, nDescriptor, sAddress, nHandle, nNotificationId);
    }
    if (!bConfirm) {
        return Confirmation::Unconfirmed;
    }
    // The end of the stream tells a sink that does not answer, and whose callback reads to
    // the end, that the content is complete.
    shutdownSocket(nDescriptor, SHUT_WR);
    uint8_t answer[frame::kAnswerSize];
    size_t nGot = 0;
    // The answer cannot be there before the sink has run: wait first, not after a receive that
    // would find nothing.
    nError = waitFor(nDescriptor, POLLIN, deadline);
    if (nError == 0) {
        // The answer comes whole; the loop takes one that comes in parts.
        const IoResult got =
            io::OneBuffer(answer, sizeof answer).receive(nDescriptor, MSG_DONTWAIT);
        nGot = got.nBytes;
        nError = got.bClosed ? ENOTCONN : got.wouldBlock() ? 0 : got.nError;
        if (nError == 0 && nGot < sizeof answer) {
            nError = recvBefore(nDescriptor, reinterpret_cast<char*>(answer), sizeof answer,
                                deadline, nGot);
        }
    }
    if (nError == ETIMEDOUT) {
        raise(timedOut(sAddress, nHandle, nNotificationId));
    }
    if (nError != 0) {
        if (nGot == 0) {
            // Closed without a word: a sink that reads notifications but never answers.
            pFacts->m_bAnswers = false;
            pFacts->m_bPlainOnly = true;
            return Confirmation::Unconfirmed;
        }
        raise(failure(sAddress, nHandle, nNotificationId,
                      "the sink closed in the middle of its answer; the outcome is unknown.",
                      ECONNRESET));
    }
    frame::Status eStatus;
    uint32_t nSequence = 0;
    if (!frame::decodeAnswer(answer, eStatus, nSequence) || nSequence != 0) {
        raise(failure(sAddress, nHandle, nNotificationId,
                      "the sink's answer does not parse; the outcome is unknown.", EBADMSG));
    }
    // Written only when it changes: the facts are shared by every proxy of the address.
    if (!pFacts->m_bAnswers.load(std::memory_order_relaxed)) {
        pFacts->m_bAnswers = true;
    }
    if (!isDelivered(eStatus)) {
        raise(refusal(sAddress, nHandle, nNotificationId, eStatus));
    }
    return Confirmation::Confirmed;
}

// Gives a route's workspace back however the notification ends.
class Borrowed {
public:
    explicit Borrowed(OwnRoute& route) : m_route(route), m_p(route.take()) {}
    ~Borrowed() { m_route.giveBack(m_p); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    OwnWorkspace& operator*() const { return *m_p; }

private:
    OwnRoute& m_route;
    OwnWorkspace* m_p;
};

} // namespace

void composeContent(Notice& notice, int nDescriptor) {
    const Target& target = notice.target;
    std::string& sBytes = notice.message.buffer();
    if (target.eKind == Target::Pipe) {
        PipeContentConnection connection(nDescriptor, sBytes, target.sPipeName);
        notice.compose(connection);
    } else {
        SocketContentConnection connection(nDescriptor, sBytes, target.sHost, target.nPort, true,
                                           false);
        notice.compose(connection);
    }
    notice.compose = nullptr;
}

Confirmation sendOnOwnConnection(Notice& notice, bool bConfirm, const Deadline& deadline,
                                 bool* pbWritten) {
    std::shared_ptr<SinkFacts> spChannel;
    if (bConfirm) {
        spChannel = sinkFactsFor(notice.sAddress, notice.target);
        if (spChannel->m_bPlainOnly) {
            bConfirm = false;
        }
    }
    // Each connection is local: leaving this function, normally or by an exception, closes it.
    Descriptor connection;
    try {
        openStream(notice.target, deadline, connection);
    } catch (const KovaException& e) {
        if (spChannel && e.getCode() != ETIMEDOUT) {
            spChannel->forget();
        }
        throw;
    }
    // The content is written only now that the sink is there, as it always was after the
    // handle; an exception of addContent closes the connection with nothing sent.
    if (notice.compose) {
        composeContent(notice, connection.get());
    }
    return exchange(connection.get(), notice.message, notice.sAddress, notice.nHandle,
                    notice.nNotificationId, spChannel.get(), bConfirm, deadline, pbWritten);
}

Confirmation sendOnOwnRoute(OwnRoute& route, uint32_t nHandle, long nNotificationId,
                            const Composer& composer, bool bConfirm,
                            Deadline::Clock::time_point now, const Deadline& deadline) {
    SinkFacts* pFacts = nullptr;
    if (bConfirm) {
        pFacts = &route.facts(now);
        if (pFacts->m_bPlainOnly) {
            bConfirm = false;
        }
    }
    // The deadline has only just been set (from now): what is left needs no clock.
    const long long nLeftNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.end() - now).count();
    const int nLeft = static_cast<int>(std::max(1LL, (nLeftNs + 999999) / 1000000));
    // Each connection is local: leaving this function, normally or by an exception, closes it.
    Descriptor connection;
    try {
        openStream(route, nLeft, connection, bConfirm);
    } catch (const KovaException& e) {
        if (pFacts && e.getCode() != ETIMEDOUT) {
            pFacts->forget();
        }
        throw;
    }
    const int nDescriptor = connection.get();
    Borrowed workspace(route);
    OwnWorkspace& w = *workspace;
    w.message.reset();
    std::string& sBytes = w.message.buffer();
    // The content is written only now that the sink is there, as it always was after the
    // handle, and goes out whole once addContent has returned: a sink with a settle time
    // takes a pause inside a plain message for its end. An exception of addContent closes
    // the connection with nothing sent.
    const Target& target = route.target();
    if (target.eKind == Target::Pipe) {
        if (!w.spPipe) {
            w.spPipe.reset(new PipeContentConnection(-1, sBytes, target.sPipeName));
        }
        w.spPipe->reuse(nDescriptor, sBytes, true);
        composer.pfnCompose(composer.pContext, *w.spPipe);
        w.spPipe->doneComposing();
    } else {
        if (!w.spSocket) {
            w.spSocket.reset(
                new SocketContentConnection(-1, sBytes, target.sHost, target.nPort, true, false));
        }
        w.spSocket->reuse(nDescriptor, sBytes, true);
        composer.pfnCompose(composer.pContext, *w.spSocket);
        w.spSocket->doneComposing();
    }
    const Confirmation eOutcome = exchange(nDescriptor, w.message, route.text(), nHandle,
                                           nNotificationId, pFacts, bConfirm, deadline, nullptr);
    // Nothing failed: no errno to keep around the close.
    connection.closeNow();
    return eOutcome;
}

} // namespace detail
} // namespace KovaNet
