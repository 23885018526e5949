#include "notify/OwnConnection.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/Connect.hpp"
#include "notify/ContentConnection.hpp"
#include "notify/PlainCloser.hpp"
#include "notify/SinkFacts.hpp"
#include "platform/Socket.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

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
    const int nDescriptor = connection.get();
    // The content is written only now that the sink is there, as it always was after the
    // handle; an exception of addContent closes the connection with nothing sent.
    if (notice.compose) {
        composeContent(notice, nDescriptor);
    }
    Message& message = notice.message;
    if (message.contentSize() > frame::kMaxFramedContent) {
        bConfirm = false;
    }
    // A fresh connection carries the framed form without the kept fields: a sink that does
    // not answer then still reads the handle and exactly the content.
    if (bConfirm) {
        message.setFramedHead(notice.nHandle, frame::kFormFramed);
    } else {
        message.setPlainHead(notice.nHandle);
    }
    size_t nSent = 0;
    int nError = sendBefore(nDescriptor, message.data(), message.size(), deadline, &nSent);
    if (pbWritten && nSent > 0) {
        *pbWritten = true;
    }
    if (nError == ETIMEDOUT) {
        if (nSent == 0) {
            raise(failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                          "the deadline passed before anything was sent.", ETIMEDOUT));
        }
        // The end of the stream would end a plain message, and a sink that does not answer
        // may read a framed one to the end as well: closed now, the part would be taken as
        // the whole. The closer keeps the connection open, sending nothing more, until such a
        // sink has dropped it as incomplete.
        holdThenClose(nDescriptor);
        raise(failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                      "the deadline passed while sending; the outcome is unknown: part of the "
                      "notification may have been received (a sink that gathers whole messages "
                      "drops it as incomplete).",
                      ETIMEDOUT));
    }
    if (nError != 0) {
        throw KovaException("KovaProxyDependent::remoteNotify: failed to send the notification "
                            "to " +
                                notice.sAddress + ".",
                            nError);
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
        nError =
            recvBefore(nDescriptor, reinterpret_cast<char*>(answer), sizeof answer, deadline, nGot);
    }
    if (nError == ETIMEDOUT) {
        raise(timedOut(notice.sAddress, notice.nHandle, notice.nNotificationId));
    }
    if (nError != 0) {
        if (nGot == 0) {
            // Closed without a word: a sink that reads notifications but never answers.
            spChannel->m_bAnswers = false;
            spChannel->m_bPlainOnly = true;
            return Confirmation::Unconfirmed;
        }
        raise(failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                      "the sink closed in the middle of its answer; the outcome is unknown.",
                      ECONNRESET));
    }
    frame::Status eStatus;
    uint32_t nSequence = 0;
    if (!frame::decodeAnswer(answer, eStatus, nSequence) || nSequence != 0) {
        raise(failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                      "the sink's answer does not parse; the outcome is unknown.", EBADMSG));
    }
    spChannel->m_bAnswers = true;
    if (!isDelivered(eStatus)) {
        raise(refusal(notice.sAddress, notice.nHandle, notice.nNotificationId, eStatus));
    }
    return Confirmation::Confirmed;
}

} // namespace detail
} // namespace KovaNet
