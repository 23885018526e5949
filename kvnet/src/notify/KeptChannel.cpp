#include "notify/KeptChannel.hpp"

#include "notify/Connect.hpp"
#include "notify/OwnConnection.hpp"
#include "notify/Receipts.hpp"

#include "platform/Io.hpp"
#include "platform/Socket.hpp"

#include "KovaException.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

namespace {

// Closes on which a kept connection resends its window before it gives up.
constexpr int kMaxLosses = 3;
// Kept calls' notifications answered "delivered" one after another, of one proxy: recorded
// under one lock of it, when the run ends (at the latest when this goes).
class DeliveredRun {
public:
    DeliveredRun() = default;
    DeliveredRun(const DeliveredRun&) = delete;
    DeliveredRun& operator=(const DeliveredRun&) = delete;
    ~DeliveredRun() { end(); }
    // True when the entry joined the run (nothing more is to be done for it).
    bool add(Entry& entry, frame::Status eStatus) {
        if (entry.nReceipt != 0 || !isDelivered(eStatus)) {
            end();
            return false;
        }
        if (m_spOwner.get() != entry.pOwner) {
            end();
            m_spOwner = std::move(entry.spOwner);
        }
        ++m_nCount;
        return true;
    }
    void end() {
        if (m_nCount > 0) {
            std::lock_guard<std::mutex> lock(m_spOwner->mutex());
            m_spOwner->nOutstanding -= m_nCount;
            m_spOwner->eLast = Confirmation::Confirmed;
        }
        m_nCount = 0;
        m_spOwner.reset();
    }

private:
    std::shared_ptr<ProxyState> m_spOwner;
    long m_nCount = 0;
};

} // namespace

uint64_t randomSenderId() {
    uint64_t nId = 0;
    if (::getrandom(&nId, sizeof nId, 0) != static_cast<ssize_t>(sizeof nId)) {
        nId = static_cast<uint64_t>(Deadline::Clock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(::getpid()) << 32);
    }
    return nId;
}

Channel::Channel(const KovaString& sAddress, const Target& target)
    : m_sAddress(sAddress), m_target(target), m_bTcp(target.eKind == Target::Tcp),
      m_nSenderId(randomSenderId()) {
    // For tests only: the sequence starts elsewhere, to show what happens near its end.
    if (const char* psz = std::getenv("KVNET_TEST_KEPT_FIRST_SEQUENCE")) {
        m_nNextSequence = static_cast<uint32_t>(std::strtoul(psz, nullptr, 0));
    }
    // For tests only: the idle check at once, so that a close between messages needs no wait.
    if (const char* psz = std::getenv("KVNET_TEST_KEPT_IDLE_CHECK_MS")) {
        m_idleCheck = std::chrono::milliseconds(std::strtol(psz, nullptr, 10));
    }
}

void Channel::closeConnection() {
    // Forgotten before it is closed, so that a child forked meanwhile never closes a number
    // that has been given to another descriptor.
    m_nDescriptor = -1;
    Descriptor closing(std::move(m_connection));
    closing.reset();
    m_bConnectionAnswered = false;
    m_nAnswerStart = 0;
    m_nAnswerEnd = 0;
}

void Channel::abandonInChild() {
    if (m_nDescriptor >= 0) {
        m_connection.reset();
    } else {
        // Forgotten but not yet closed when the process forked: the parent closes its own,
        // and the number is not to be trusted here.
        m_connection.release();
    }
}

void Channel::failAll(const char* pszWhat, int nCode) {
    failFirst(m_inFlight.size(), pszWhat, nCode);
}

void Channel::failFirst(size_t nCount, const char* pszWhat, int nCode) {
    // Each notification is reported once, by its own call while that still waits, else by a
    // later call of its proxy or flush.
    nCount = std::min(nCount, m_inFlight.size());
    ReceiptBatch batch;
    size_t nQueued = 0;
    for (size_t i = 0; i < nCount; ++i) {
        Entry& entry = m_inFlight[i];
        nQueued += entry.nReceipt != 0 ? 1 : 0;
        settleFailed(entry, failure(m_sAddress, entry.nHandle, entry.nNotificationId, pszWhat,
                                    nCode, entry.nTicket));
    }
    queuedLeft(nQueued);
    m_inFlight.dropFront(nCount);
    m_nSent -= std::min(m_nSent, nCount);
    m_nLost -= std::min(m_nLost, nCount);
}

int Channel::greet(const Deadline& deadline) {
    uint8_t probe[frame::kHeadSize + frame::kProbeContentSize];
    frame::encodeHead(probe, frame::kProbeHandle, frame::kFormFramed,
                      static_cast<uint32_t>(frame::kProbeContentSize));
    std::memcpy(probe + frame::kHeadSize, frame::kProbeContent, frame::kProbeContentSize);
    uint8_t answer[frame::kIdentifiedAnswerSize];
    size_t nGot = 0;
    int nError =
        sendBefore(m_nDescriptor, reinterpret_cast<const char*>(probe), sizeof probe, deadline);
    if (nError == 0) {
        nError = waitFor(m_nDescriptor, POLLIN, deadline);
    }
    if (nError == 0) {
        nError = recvBefore(m_nDescriptor, reinterpret_cast<char*>(answer), frame::kAnswerSize,
                            deadline, nGot);
    }
    frame::Status eStatus = frame::Status::Malformed;
    uint32_t nSequence = 1;
    bool bIdentified = nError == 0 && frame::isIdentifiedAnswer(answer);
    if (bIdentified) {
        nError = recvBefore(m_nDescriptor, reinterpret_cast<char*>(answer),
                            frame::kIdentifiedAnswerSize, deadline, nGot);
    }
    if (nError == ETIMEDOUT) {
        // A sink that neither answers nor closes (one that reads to the end of the stream, or
        // a stuck one): nothing more goes on this connection, and the next call starts again
        // with a first contact of its own.
        closeConnection();
        forget();
        failFirst(m_nLost, kUnknownAfterLoss, ETIMEDOUT);
        failAll("not sent: the sink did not answer the connection's greeting within the "
                "deadline.",
                ETIMEDOUT);
        return ETIMEDOUT;
    }
    if (nError != 0 && nGot == 0) {
        // Closed without a word: whoever listens there now reads only the plain form. What the
        // lost connection carried cannot be known; the rest goes plain.
        closeConnection();
        failFirst(m_nLost, kUnknownAfterLoss, ECONNRESET);
        m_nSent = 0;
        fallBackToPlain(deadline);
        return ENOTCONN;
    }
    if (nError == 0 && !bIdentified &&
        (!frame::decodeAnswer(answer, eStatus, nSequence) || nSequence != 0)) {
        nError = EBADMSG;
    }
    if (nError != 0) {
        closeConnection();
        forget();
        failAll("the sink's answer to the connection's greeting does not parse; the outcome is "
                "unknown.",
                EBADMSG);
        return EBADMSG;
    }
    if (!bIdentified && eStatus != frame::Status::UnknownHandle &&
        eStatus != frame::Status::Delivered) {
        // Refused as a whole (not permitted, closing, ...): what went before is unknown, the
        // rest is refused as the greeting was.
        closeConnection();
        failFirst(m_nLost, kUnknownAfterLoss, ECONNRESET);
        ReceiptBatch batch;
        for (Entry& entry : m_inFlight) {
            queuedLeft(entry.nReceipt != 0 ? 1 : 0);
            settleAnswered(entry, m_sAddress, eStatus);
        }
        m_inFlight.clear();
        m_nSent = 0;
        return ECONNREFUSED;
    }
    uint64_t nSinkId = bIdentified ? frame::getU64(answer + 8) : 0;
    bool bSame = bIdentified && m_bSinkKnown && nSinkId == m_nSinkId;
    if (!bSame) {
        // Only the sink that had them can tell a duplicate: another one might run them twice.
        failFirst(m_nLost, kUnknownAfterLoss, ECONNRESET);
    }
    m_nSinkId = nSinkId;
    m_bSinkKnown = bIdentified;
    m_bConnectionAnswered = true;
    m_bAnswers = true;
    m_now = Deadline::Clock::now();
    m_lastUse = m_now;
    return 0;
}

int Channel::collect(const Deadline& deadline) {
    // Whatever answers have arrived come in one receive.
    while (m_nAnswerEnd - m_nAnswerStart < frame::kAnswerSize) {
        if (m_nAnswerStart > 0) {
            std::memmove(m_answers, m_answers + m_nAnswerStart, m_nAnswerEnd - m_nAnswerStart);
            m_nAnswerEnd -= m_nAnswerStart;
            m_nAnswerStart = 0;
        }
        if (m_bTcp) {
            // A sink that answers a batch with one write per answer under Nagle's algorithm
            // holds the rest until acknowledged; with nothing to write, ours would wait for
            // the delayed acknowledgement. Only before a wait, where the call is cheap.
            IoResult r =
                readSome(m_nDescriptor, m_answers + m_nAnswerEnd, sizeof m_answers - m_nAnswerEnd);
            if (r.ok() && r.nBytes > 0) {
                m_nAnswerEnd += r.nBytes;
                continue;
            }
            if (r.wouldBlock()) {
                setQuickAck(m_nDescriptor);
            }
        }
        int nError = recvSomeBefore(m_nDescriptor, reinterpret_cast<char*>(m_answers),
                                    sizeof m_answers, deadline, m_nAnswerEnd);
        if (nError == ETIMEDOUT) {
            return ETIMEDOUT;
        }
        if (nError != 0) {
            return ENOTCONN;
        }
    }
    // Hands every complete answer to its entry.
    ReceiptBatch batch;
    DeliveredRun run;
    // Queued entries answered, counted off once for the run.
    size_t nQueuedDone = 0;
    // Written once a run, and only when it changes: callers read it, and a store per answer
    // would take their cache line each time.
    bool bAnswered = false;
    auto noteAnswered = [&] {
        if (bAnswered && !m_bAnswers.load(std::memory_order_relaxed)) {
            m_bAnswers = true;
        }
    };
    while (m_nAnswerEnd - m_nAnswerStart >= frame::kAnswerSize && !m_inFlight.empty()) {
        frame::Status eStatus;
        uint32_t nSequence = 0;
        if (!frame::decodeAnswer(m_answers + m_nAnswerStart, eStatus, nSequence) ||
            nSequence != m_inFlight.front().nSequence || m_nSent == 0) {
            queuedLeft(nQueuedDone);
            noteAnswered();
            return EBADMSG;
        }
        bAnswered = true;
        m_nAnswerStart += frame::kAnswerSize;
        m_bConnectionAnswered = true;
        m_nLosses = 0;
        Entry& entry = m_inFlight.front();
        --m_nSent;
        m_nLost -= std::min<size_t>(m_nLost, 1);
        nQueuedDone += entry.nReceipt != 0 ? 1 : 0;
        if (!run.add(entry, eStatus)) {
            settleAnswered(entry, m_sAddress, eStatus);
        }
        m_inFlight.pop_front();
    }
    queuedLeft(nQueuedDone);
    noteAnswered();
    if (m_nAnswerEnd - m_nAnswerStart >= frame::kAnswerSize) {
        // An answer for nothing that was sent.
        return EBADMSG;
    }
    m_now = Deadline::Clock::now();
    m_lastUse = m_now;
    return 0;
}

void Channel::fallBackToPlain(const Deadline& deadline) {
    m_bAnswers = false;
    m_bPlainOnly = true;
    std::vector<Entry> entries;
    m_inFlight.takeAll(entries);
    size_t nSent = m_nSent;
    m_nSent = 0;
    size_t nIndex = 0;
    for (Entry& entry : entries) {
        queuedLeft(entry.nReceipt != 0 ? 1 : 0);
        Failure f{KovaString(), 0};
        bool bSent = nIndex++ < nSent;
        bool bUnconfirmed = bSent;
        if (!bSent) {
            // The same content, its head rewritten in the plain form.
            Notice notice{m_sAddress,
                          m_target,
                          entry.nHandle,
                          entry.nNotificationId,
                          std::move(entry.message),
                          nullptr};
            bool bWritten = false;
            try {
                sendOnOwnConnection(notice, false, deadline, &bWritten);
                bUnconfirmed = true;
            } catch (const KovaException& e) {
                f = {e.getText(), e.getCode()};
                f.nNotificationId = entry.nNotificationId;
                f.nTicket = entry.nTicket;
                f.sReason = e.getText();
                entry.bWritten = entry.bWritten || bWritten;
            }
        }
        if (bUnconfirmed) {
            settleUnconfirmed(entry);
        } else {
            settleFailed(entry, f);
        }
    }
}

bool Channel::closedWhileIdle() {
    if (m_nDescriptor < 0 || !m_inFlight.empty() || m_now - m_lastUse < m_idleCheck) {
        return false;
    }
    char c;
    IoResult r = peek(m_nDescriptor, &c, 1);
    return r.bClosed || (r.nError != 0 && !r.wouldBlock());
}

int Channel::drive(const Deadline& deadline, uint64_t nWritten, uint64_t nAnswered,
                   bool bRetryConnect) {
    // Rounds that a holder whose own message is written spends on what others queued.
    constexpr int kExtraRounds = 8;
    int nRounds = 0;
    int nConnectTries = 0;
    auto reached = [&] {
        return (nWritten == 0 || m_nDoneThrough >= nWritten) &&
               (nAnswered == 0 || m_inFlight.empty() || m_inFlight.front().nTicket > nAnswered);
    };
    // One reading of the clock for a round, renewed after every wait.
    m_now = Deadline::Clock::now();
    if (closedWhileIdle()) {
        closeConnection();
    }
    for (;;) {
        takePending();
        if (overdueAt(m_now)) {
            // The answers that have come meanwhile first: nobody may have read them.
            int nError = collect(Deadline(m_now));
            if (nError == 0) {
                continue;
            }
            if (nError == EBADMSG) {
                closeConnection();
                failAll("the sink's answer does not parse; the outcome is unknown.", EBADMSG);
                publish();
                return 0;
            }
            // The oldest unanswered message's deadline has passed (or the connection is
            // gone): a sink that stays silent must not hold up every later call. What it
            // holds is unknown; the rest goes on a new connection.
            closeConnection();
            if (nError == ETIMEDOUT) {
                failFirst(m_nSent, kUnknownNoAnswer, ETIMEDOUT);
                m_nLost = 0;
                publish();
            }
            continue;
        }
        if (m_nDescriptor < 0) {
            if (m_inFlight.empty()) {
                return 0;
            }
            try {
                openStream(m_target, deadline, m_connection);
                m_nDescriptor = m_connection.get();
            } catch (const KovaException& e) {
                closeConnection();
                if (e.getCode() == ETIMEDOUT) {
                    return reached() ? 0 : ETIMEDOUT;
                }
                if (bRetryConnect && pauseBeforeConnect(deadline, ++nConnectTries)) {
                    m_now = Deadline::Clock::now();
                    continue;
                }
                // Whoever listens there now may be another sink.
                forget();
                failAll("the sink went away and cannot be reached again; the outcome is unknown.",
                        e.getCode());
                publish();
                return 0;
            }
            nConnectTries = 0;
            m_bConnectionAnswered = false;
            m_nLost = std::max(m_nLost, m_nSent);
            m_nSent = 0;
            int nGreeting = greet(deadline);
            if (nGreeting != 0) {
                publish();
                return nGreeting == ETIMEDOUT && !reached() ? ETIMEDOUT : 0;
            }
        }
        int nError = writeWindow(deadline);
        if (nError == ETIMEDOUT) {
            // Part of a message may be on the way: the connection cannot carry more (a sink
            // that has answered the greeting reads the framed form and drops the part).
            closeConnection();
            publish();
            return reached() ? 0 : ETIMEDOUT;
        }
        publish();
        if (nError == 0) {
            bool bUnsent = m_nSent < m_inFlight.size();
            if (reached()) {
                // Goes on with what others queued meanwhile while that needs no wait; a wait
                // for answers is left to the next holder.
                if (bUnsent || m_nPending.load(std::memory_order_relaxed) == 0 ||
                    ++nRounds > kExtraRounds) {
                    return 0;
                }
                continue;
            }
            // Waits no longer than the oldest unanswered message's deadline.
            Deadline wait(m_nSent > 0 ? std::min(deadline.end(), m_inFlight.front().due)
                                      : deadline.end());
            nError = collect(wait);
            if (nError == 0) {
                continue;
            }
            m_now = Deadline::Clock::now();
            if (nError == ETIMEDOUT) {
                if (overdue() && deadline.left() > 0) {
                    continue;
                }
                if (overdue()) {
                    closeConnection();
                    failFirst(m_nSent, kUnknownNoAnswer, ETIMEDOUT);
                    m_nLost = 0;
                    publish();
                }
                return reached() ? 0 : ETIMEDOUT;
            }
            if (nError == EBADMSG) {
                closeConnection();
                failAll("the sink's answer does not parse; the outcome is unknown.", EBADMSG);
                publish();
                return 0;
            }
        }
        // Closed (or reset) without an answer for what is in flight.
        closeConnection();
        if (++m_nLosses > kMaxLosses) {
            forget();
            failAll("the sink closed its connection again and again without answering.",
                    ECONNRESET);
            publish();
            return 0;
        }
        // What was not answered may not have been taken: it goes again on a new connection
        // if the sink there is the one that had it (which discards a duplicate by sender id
        // and sequence); otherwise the greeting reports it as unknown.
    }
}

} // namespace detail
} // namespace KovaNet

namespace KovaNet {
namespace detail {

void settleFailed(Entry& entry, const Failure& f) {
    if (entry.nReceipt != 0) {
        settleReceipt(*entry.pOwner, entry.nReceipt,
                      entry.bWritten ? kReceiptOutcomeUnknown : kReceiptNotSent, f);
        return;
    }
    std::lock_guard<std::mutex> lock(entry.pOwner->mutex());
    --entry.pOwner->nOutstanding;
    entry.pOwner->failures.push_back(f);
    entry.pOwner->nKeptFailures.fetch_add(1, std::memory_order_relaxed);
}

void settleAnswered(Entry& entry, const KovaString& sAddress, frame::Status eStatus) {
    bool bDelivered = isDelivered(eStatus);
    Failure f = bDelivered ? Failure{KovaString(), 0}
                           : refusal(sAddress, entry.nHandle, entry.nNotificationId, eStatus,
                                     entry.nTicket);
    if (entry.nReceipt != 0) {
        settleReceipt(*entry.pOwner, entry.nReceipt,
                      bDelivered ? kReceiptDelivered : kReceiptRefused, f);
        return;
    }
    std::lock_guard<std::mutex> lock(entry.pOwner->mutex());
    --entry.pOwner->nOutstanding;
    if (bDelivered) {
        entry.pOwner->eLast = Confirmation::Confirmed;
    } else {
        entry.pOwner->failures.push_back(f);
        entry.pOwner->nKeptFailures.fetch_add(1, std::memory_order_relaxed);
    }
}

void settleUnconfirmed(Entry& entry) {
    if (entry.nReceipt != 0) {
        settleReceipt(*entry.pOwner, entry.nReceipt, kReceiptUnconfirmed, Failure{KovaString(), 0});
        return;
    }
    std::lock_guard<std::mutex> lock(entry.pOwner->mutex());
    --entry.pOwner->nOutstanding;
    entry.pOwner->eLast = Confirmation::Unconfirmed;
}

} // namespace detail
} // namespace KovaNet
