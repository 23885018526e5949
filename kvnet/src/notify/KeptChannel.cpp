#include "notify/KeptChannel.hpp"

#include "notify/ContentConnection.hpp"
#include "notify/PlainCloser.hpp"
#include "sink/ServerAccess.hpp"
#include "wire/NotificationFrame.hpp"

#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaRefusalException.hpp"
#include "KovaSocketConnection.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;
using Confirmation = KovaProxyDependent::Confirmation;

namespace {

// Closes on which a kept connection resends its window before it gives up.
constexpr int kMaxLosses = 3;
// Idle time after which a kept connection is checked for a close before it is used.
constexpr std::chrono::seconds kIdleCheck(1);

// Waits for nEvents within the deadline: 0, ETIMEDOUT or poll's errno.
int waitFor(int nDescriptor, short nEvents, const Deadline& deadline) {
    for (;;) {
        int nLeft = deadline.left();
        if (nLeft == 0) {
            return ETIMEDOUT;
        }
        pollfd pfd = {nDescriptor, nEvents, 0};
        int n = ::poll(&pfd, 1, nLeft);
        if (n > 0) {
            return 0;
        }
        if (n == -1 && errno != EINTR) {
            return errno;
        }
    }
}

const char* reasonOf(frame::Status eStatus) {
    switch (eStatus) {
    case frame::Status::Delivered:
        return "delivered";
    case frame::Status::CallbackFailed:
        return "callback failed";
    case frame::Status::UnknownHandle:
        return "unknown handle";
    case frame::Status::NotPermitted:
        return "not permitted";
    case frame::Status::OverSize:
        return "over the size limit";
    case frame::Status::Malformed:
        return "malformed";
    case frame::Status::SinkClosing:
        return "sink closing";
    case frame::Status::Duplicate:
        return "duplicate";
    }
    return "unknown answer";
}

int codeOf(frame::Status eStatus) {
    switch (eStatus) {
    case frame::Status::CallbackFailed:
        return EREMOTEIO;
    case frame::Status::UnknownHandle:
        return ENXIO;
    case frame::Status::NotPermitted:
        return EACCES;
    case frame::Status::OverSize:
        return EMSGSIZE;
    case frame::Status::Malformed:
        return EBADMSG;
    case frame::Status::SinkClosing:
        return ESHUTDOWN;
    default:
        return 0;
    }
}

bool isDelivered(frame::Status eStatus) {
    return eStatus == frame::Status::Delivered || eStatus == frame::Status::Duplicate;
}

Failure refusal(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                frame::Status eStatus, uint64_t nTicket = 0) {
    Failure f{"KovaProxyDependent::remoteNotify: the sink at " + sAddress + " refused handle " +
                  std::to_string(nHandle) + ": " + reasonOf(eStatus) + " (notification " +
                  std::to_string(nNotificationId) + ").",
              codeOf(eStatus)};
    f.nNotificationId = nNotificationId;
    f.nTicket = nTicket;
    f.bRefusal = true;
    return f;
}

Failure failure(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                const char* pszWhat, int nCode, uint64_t nTicket = 0) {
    Failure f{"KovaProxyDependent::remoteNotify: handle " + std::to_string(nHandle) + " at " +
                  sAddress + " (notification " + std::to_string(nNotificationId) + "): " + pszWhat,
              nCode};
    f.nNotificationId = nNotificationId;
    f.nTicket = nTicket;
    return f;
}

// The call's own failure: a refusal as KovaRefusalException, the rest as KovaException.
[[noreturn]] void raise(const Failure& f) {
    if (f.bRefusal) {
        throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, false);
    }
    throw KovaException(f.sText, f.nCode);
}

Failure timedOut(const Notice& notice) {
    return failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                   "no answer within the deadline; the outcome is unknown (the notification may "
                   "still be delivered).",
                   ETIMEDOUT);
}

constexpr const char* kUnknownAfterLoss =
    "the connection was lost before the sink answered, and the sink that answers now is not "
    "the one that had the notification; the outcome is unknown (it may have been delivered).";
constexpr const char* kUnknownNoAnswer =
    "no answer within the deadline; the connection was dropped and the outcome is unknown (the "
    "notification may have been delivered).";

// Opens a stream connection to the address within the time left; throws the connection's
// KovaException. The connection owns the descriptor that nDescriptor names.
// A connect to a pipe whose server has room in its queue completes at once, so a non-blocking
// one needs no time-out to set and reset. Every send and receive of these connections is
// non-blocking anyway, so the descriptor stays so. Null when it did not connect; the bounded
// connect then decides (and reports what went wrong).
KovaSmartPointer<KovaConnection> connectPipeAtOnce(const KovaCallbackAddress& address,
                                                   int& nDescriptor) {
    sockaddr_un pipeAddress;
    unsigned int nAddressLength = 0;
    if (ServerAccess::pipeAddress(address.m_sPipeName, pipeAddress, nAddressLength) != 0) {
        return KovaSmartPointer<KovaConnection>();
    }
    // The memory first: the construction takes the descriptor over (and closes it when it
    // fails), so nothing between the socket and the construction may fail.
    void* pMemory = ::operator new(sizeof(KovaPipeConnection));
    int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0) {
        ::operator delete(pMemory);
        return KovaSmartPointer<KovaConnection>();
    }
    KovaPipeConnection* pPipe = nullptr;
    try {
        pPipe = new (pMemory) KovaPipeConnection(&nFd, 1);
    } catch (...) {
        ::operator delete(pMemory);
        throw;
    }
    // The connection owns the descriptor from here on, also when the connect fails.
    KovaSmartPointer<KovaConnection> spPipe(pPipe);
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&pipeAddress),
                  static_cast<socklen_t>(nAddressLength)) != 0) {
        return KovaSmartPointer<KovaConnection>();
    }
    nDescriptor = nFd;
    return spPipe;
}

KovaSmartPointer<KovaConnection> openStream(const KovaCallbackAddress& address,
                                            const Deadline& deadline, int& nDescriptor) {
    int nLeft = deadline.left();
    if (nLeft == 0) {
        throw KovaException("KovaProxyDependent::remoteNotify: the deadline passed before "
                            "connecting.",
                            ETIMEDOUT);
    }
    if (address.m_nType == KovaCallbackAddress::TypePipe) {
        if (KovaSmartPointer<KovaConnection> spFast = connectPipeAtOnce(address, nDescriptor)) {
            return spFast;
        }
        KovaSmartPointer<KovaPipeConnection> spPipe(new KovaPipeConnection(address.m_sPipeName));
        spPipe->setConnectTimeout(nLeft);
        spPipe->establish();
        nDescriptor = *static_cast<int*>(spPipe->getPipeHandle());
        return KovaSmartPointer<KovaConnection>(spPipe.operator->());
    }
    KovaSmartPointer<KovaSocketConnection> spSocket(
        new KovaSocketConnection(address.m_sHost, address.m_nPort, true, false));
    spSocket->setConnectTimeout(nLeft);
    spSocket->establish();
    nDescriptor = *static_cast<int*>(spSocket->getSocket());
    return KovaSmartPointer<KovaConnection>(spSocket.operator->());
}

std::string framedMessage(const Notice& notice, uint32_t nForm, uint64_t nSenderId,
                          uint32_t nSequence) {
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    size_t nHead =
        frame::encodeHead(head, notice.nHandle, nForm,
                          static_cast<uint32_t>(notice.sContent.size()), nSenderId, nSequence);
    std::string sMessage(reinterpret_cast<const char*>(head), nHead);
    sMessage += notice.sContent;
    return sMessage;
}

uint64_t randomSenderId() {
    uint64_t nId = 0;
    if (::getrandom(&nId, sizeof nId, 0) != static_cast<ssize_t>(sizeof nId)) {
        nId = static_cast<uint64_t>(Deadline::Clock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(::getpid()) << 32);
    }
    return nId;
}

// One notification on a kept connection, kept until its answer came.
struct Entry {
    // Numbers the calls in the order they queued; the sequence follows it on the wire.
    uint64_t nTicket = 0;
    uint32_t nSequence = 0;
    uint32_t nHandle = 0;
    long nNotificationId = 0;
    // The end of the deadline of the call that queued it: unanswered past it, the connection
    // is dropped.
    Deadline::Clock::time_point due;
    // The owner's window when it was queued.
    size_t nWindow = 1;
    std::string sMessage; // the kept form, resent as it is
    std::shared_ptr<ProxyState> spOwner;
};

// A counting wake-up for one waiting call, waited for on the monotonic clock (steady_clock's),
// so that a step of the system clock ends no wait early or late.
class Signal {
public:
    // Notified under the lock: the waiter, which may end the object once it has seen the post,
    // cannot return before the post is done with it.
    void post() {
        std::lock_guard<std::mutex> l(m_lock);
        ++m_nPosts;
        m_changed.notify_one();
    }
    // True when a post came before end (and takes it).
    bool waitUntil(Deadline::Clock::time_point end) {
        std::unique_lock<std::mutex> l(m_lock);
        if (!m_changed.wait_until(l, end, [this] { return m_nPosts > 0; })) {
            return false;
        }
        --m_nPosts;
        return true;
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait(l, [this] { return m_nPosts > 0; });
        --m_nPosts;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nPosts = 0;
};

// A call waiting for the channel: until its message is written (or dropped), or until the
// channel is handed to it. Lives on the caller's stack; eState changes under m_queueLock, and
// whoever changes it posts sem once the lock is released, so that the woken call does not meet
// a held lock.
struct Waiter {
    // Retry: the channel was freed; another call may take it first.
    enum State { Waiting, Done, Holder, Retry };
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    Signal sem;
    // Woken calls wake one another in a chain: the holder posts only the first.
    Waiter* pNextToWake = nullptr;
    // 0 for a call that waits only for the channel (flush, first contact).
    uint64_t nTicket = 0;
    State eState = Waiting;
};

// What this process knows of one callback address, and its kept connection.
class Channel {
public:
    explicit Channel(const KovaString& sAddress)
        : m_sAddress(sAddress), m_bTcp(KovaProxyDependent::parseCallbackAddress(sAddress).m_nType ==
                                       KovaCallbackAddress::TypeSocket) {
        // For tests only: the sequence starts elsewhere, to show what happens near its end.
        if (const char* psz = std::getenv("KVNET_TEST_KEPT_FIRST_SEQUENCE")) {
            m_nNextSequence = static_cast<uint32_t>(std::strtoul(psz, nullptr, 0));
        }
    }

    // The sink there has answered a framed message (and no connect has failed since).
    std::atomic<bool> m_bAnswers{false};
    // The sink there closed a framed message's connection without answering: plain form.
    std::atomic<bool> m_bPlainOnly{false};

    void forget() {
        m_bAnswers = false;
        m_bPlainOnly = false;
    }

    // One thread at a time holds the channel and does its input and output, for the others
    // too: it writes what they queued, in one write, and reads the answers for all.
    std::mutex m_queueLock;
    // Under m_queueLock: a thread holds the channel; the calls waiting, in order; messages
    // queued for the holder; the last ticket given; all tickets up to m_nDoneThrough are
    // written or dropped (written by the holder only).
    bool m_bHeld = false;
    std::deque<Waiter*> m_waiting;
    std::vector<Entry> m_pending;
    uint64_t m_nLastTicket = 0;
    uint64_t m_nDoneThrough = 0;
    // m_pending's size, for the holder to look at without the lock.
    std::atomic<size_t> m_nPending{0};

    // With q held: waits until the channel is this call's (Holder), or (with a ticket) its
    // message is written (Done), or the deadline passes (Waiting, and q is held again).
    Waiter::State await(std::unique_lock<std::mutex>& q, Waiter& me, const Deadline& deadline);
    // With q held: hands the channel to the first waiting call (returned, to be posted once
    // q is released), or frees it.
    Waiter* release();

    // The rest is the holder's.
    const KovaString m_sAddress;
    const bool m_bTcp;
    // A new sender id is taken before the sequence would wrap (m_nNextSequence 0).
    uint64_t m_nSenderId = randomSenderId();
    uint32_t m_nNextSequence = 1;
    // The instance id of the sink that answered the current (or the last) connection's
    // greeting; unknown for a sink that does not tell it (release 2.0.0).
    uint64_t m_nSinkId = 0;
    bool m_bSinkKnown = false;
    // The first m_nLost entries went on a connection that was lost before they were answered;
    // they may go again only to the sink that had them.
    size_t m_nLost = 0;
    KovaSmartPointer<KovaConnection> m_spConnection;
    int m_nDescriptor = -1;
    // The current connection has answered once: more than one message may travel on it.
    bool m_bConnectionAnswered = false;
    int m_nLosses = 0;
    // When the connection last carried an answer or a message.
    Deadline::Clock::time_point m_lastUse;
    // Under the registry's lock: when the channel was last looked up.
    Deadline::Clock::time_point m_touched;
    // Answers received and not yet handed to their entries: [m_nAnswerStart, m_nAnswerEnd).
    uint8_t m_answers[frame::kAnswerSize * 512] = {};
    size_t m_nAnswerStart = 0;
    size_t m_nAnswerEnd = 0;
    std::deque<Entry> m_inFlight;
    // The first m_nSent entries went on the current connection (or the last one).
    size_t m_nSent = 0;
    // The last ticket moved to m_inFlight; m_taking is the holder's buffer for that.
    uint64_t m_nTakenThrough = 0;
    std::vector<Entry> m_taking;
    // The holder's list of calls to wake.
    std::vector<Waiter*> m_posting;

    // A kept connection that has been idle a while may have been closed by the sink; true
    // when it has (then a message must not go on it, where no later call might notice).
    bool closedWhileIdle();

    // Sends and collects until ticket nWritten (0: none) is written and every ticket up to
    // nAnswered (0: none) is answered. Failures go to the entries' owners; returns 0 or
    // ETIMEDOUT.
    int drive(const Deadline& deadline, uint64_t nWritten, uint64_t nAnswered);

    void closeConnection() {
        // Forgotten before it is closed, so that a child forked meanwhile never closes a
        // number that has been given to another descriptor.
        m_nDescriptor = -1;
        m_spConnection = KovaSmartPointer<KovaConnection>();
        m_bConnectionAnswered = false;
        m_nAnswerStart = 0;
        m_nAnswerEnd = 0;
    }

    // The first exchange of a new connection: the probe, and the sink's answer. 0 when kept
    // messages may go; else the connection is closed again and the entries are dealt with
    // (ETIMEDOUT: the deadline passed; any other code: drive returns).
    int greet(const Deadline& deadline);
    // Reports the first nCount entries as not confirmed with pszWhat (each once) and removes
    // them; those already written have their calls returned.
    void failFirst(size_t nCount, const char* pszWhat, int nCode);
    // The oldest unanswered entry's deadline has passed: the connection is dropped.
    bool overdue() const {
        return m_nDescriptor >= 0 && m_nSent > 0 &&
               Deadline::Clock::now() >= m_inFlight.front().due;
    }

    // Only for a child after fork: its copy of the descriptor must not keep the parent's
    // connection open.
    void abandonInChild() {
        if (m_nDescriptor >= 0) {
            ::close(m_nDescriptor);
        }
        // The connection object would close the number again, which may be reused by then.
        if (m_spConnection) {
            m_spConnection.getOwnership();
        }
    }

private:
    // Moves the queued messages behind the ones in flight, numbering them in that order.
    void takePending();
    // Writes the entries that the window lets go, in one write: 0, ETIMEDOUT or the errno.
    int writeWindow(const Deadline& deadline);
    // Wakes the calls whose messages have been written (or dropped).
    void publish();
    void failAll(const char* pszWhat, int nCode);
    // Reads one answer and hands it to its entry's owner: 0, ETIMEDOUT, ENOTCONN (lost) or
    // EBADMSG.
    int collect(const Deadline& deadline);
    // A fresh connection closed before its first answer: the sink does not answer (any more);
    // what it may have taken is unconfirmed and the rest goes plain.
    void fallBackToPlain(const Deadline& deadline);
};

void Channel::failAll(const char* pszWhat, int nCode) {
    failFirst(m_inFlight.size(), pszWhat, nCode);
}

void Channel::failFirst(size_t nCount, const char* pszWhat, int nCode) {
    // Each notification is reported once, by its own call while that still waits, else by a
    // later call of its proxy or flush.
    nCount = std::min(nCount, m_inFlight.size());
    for (size_t i = 0; i < nCount; ++i) {
        Entry& entry = m_inFlight[i];
        ProxyState& owner = *entry.spOwner;
        std::lock_guard<std::mutex> lock(owner.mutex());
        --owner.nOutstanding;
        owner.failures.push_back(failure(m_sAddress, entry.nHandle, entry.nNotificationId, pszWhat,
                                         nCode, entry.nTicket));
    }
    m_inFlight.erase(m_inFlight.begin(), m_inFlight.begin() + static_cast<std::ptrdiff_t>(nCount));
    m_nSent -= std::min(m_nSent, nCount);
    m_nLost -= std::min(m_nLost, nCount);
}

int Channel::greet(const Deadline& deadline) {
    std::string sProbe(frame::kHeadSize, '\0');
    frame::encodeHead(reinterpret_cast<uint8_t*>(&sProbe[0]), frame::kProbeHandle,
                      frame::kFormFramed, static_cast<uint32_t>(frame::kProbeContentSize));
    sProbe.append(frame::kProbeContent, frame::kProbeContentSize);
    uint8_t answer[frame::kIdentifiedAnswerSize];
    size_t nGot = 0;
    int nError = sendBefore(m_nDescriptor, sProbe.data(), sProbe.size(), deadline);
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
        for (Entry& entry : m_inFlight) {
            std::lock_guard<std::mutex> lock(entry.spOwner->mutex());
            --entry.spOwner->nOutstanding;
            entry.spOwner->failures.push_back(
                refusal(m_sAddress, entry.nHandle, entry.nNotificationId, eStatus, entry.nTicket));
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
    m_lastUse = Deadline::Clock::now();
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
            ssize_t n = ::recv(m_nDescriptor, m_answers + m_nAnswerEnd,
                               sizeof m_answers - m_nAnswerEnd, MSG_DONTWAIT);
            if (n > 0) {
                m_nAnswerEnd += static_cast<size_t>(n);
                continue;
            }
            if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int nOn = 1;
                ::setsockopt(m_nDescriptor, IPPROTO_TCP, TCP_QUICKACK, &nOn, sizeof nOn);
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
    while (m_nAnswerEnd - m_nAnswerStart >= frame::kAnswerSize && !m_inFlight.empty()) {
        frame::Status eStatus;
        uint32_t nSequence = 0;
        if (!frame::decodeAnswer(m_answers + m_nAnswerStart, eStatus, nSequence) ||
            nSequence != m_inFlight.front().nSequence || m_nSent == 0) {
            return EBADMSG;
        }
        m_nAnswerStart += frame::kAnswerSize;
        m_bConnectionAnswered = true;
        m_nLosses = 0;
        m_bAnswers = true;
        Entry entry = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        --m_nSent;
        m_nLost -= std::min<size_t>(m_nLost, 1);
        std::lock_guard<std::mutex> lock(entry.spOwner->mutex());
        --entry.spOwner->nOutstanding;
        if (isDelivered(eStatus)) {
            entry.spOwner->eLast = KovaProxyDependent::Confirmed;
        } else {
            entry.spOwner->failures.push_back(
                refusal(m_sAddress, entry.nHandle, entry.nNotificationId, eStatus, entry.nTicket));
        }
    }
    if (m_nAnswerEnd - m_nAnswerStart >= frame::kAnswerSize) {
        // An answer for nothing that was sent.
        return EBADMSG;
    }
    m_lastUse = Deadline::Clock::now();
    return 0;
}

void Channel::fallBackToPlain(const Deadline& deadline) {
    m_bAnswers = false;
    m_bPlainOnly = true;
    std::deque<Entry> entries;
    entries.swap(m_inFlight);
    size_t nSent = m_nSent;
    m_nSent = 0;
    size_t nIndex = 0;
    for (Entry& entry : entries) {
        Failure f{KovaString(), 0};
        bool bSent = nIndex++ < nSent;
        bool bUnconfirmed = bSent;
        if (!bSent) {
            Notice notice{m_sAddress,
                          KovaProxyDependent::parseCallbackAddress(m_sAddress),
                          entry.nHandle,
                          entry.nNotificationId,
                          entry.sMessage.substr(frame::kHeadSize + frame::kKeptFieldsSize),
                          nullptr};
            try {
                sendOnOwnConnection(notice, false, deadline);
                bUnconfirmed = true;
            } catch (const KovaException& e) {
                f = {e.getText(), e.getCode()};
                f.nNotificationId = entry.nNotificationId;
                f.nTicket = entry.nTicket;
            }
        }
        std::lock_guard<std::mutex> lock(entry.spOwner->mutex());
        --entry.spOwner->nOutstanding;
        if (bUnconfirmed) {
            entry.spOwner->eLast = KovaProxyDependent::Unconfirmed;
        } else {
            entry.spOwner->failures.push_back(f);
        }
    }
}

bool Channel::closedWhileIdle() {
    if (m_nDescriptor < 0 || !m_inFlight.empty() ||
        Deadline::Clock::now() - m_lastUse < kIdleCheck) {
        return false;
    }
    char c;
    ssize_t n = ::recv(m_nDescriptor, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Waiter::State Channel::await(std::unique_lock<std::mutex>& q, Waiter& me,
                             const Deadline& deadline) {
    bool bRetry = false;
    for (;;) {
        if (me.nTicket != 0 && m_nDoneThrough >= me.nTicket) {
            // Woken to take the free channel, but written already: the next waiting call must
            // be woken instead, or nobody would write its message.
            Waiter* pNext = nullptr;
            if (bRetry && !m_bHeld && !m_waiting.empty()) {
                m_bHeld = true;
                pNext = release();
            }
            q.unlock();
            if (pNext) {
                pNext->sem.post();
            }
            return Waiter::Done;
        }
        if (!m_bHeld) {
            m_bHeld = true;
            q.unlock();
            return Waiter::Holder;
        }
        me.eState = Waiter::Waiting;
        // A call that lost the race keeps its place.
        if (bRetry) {
            m_waiting.push_front(&me);
        } else {
            m_waiting.push_back(&me);
        }
        q.unlock();
        for (;;) {
            if (me.sem.waitUntil(deadline.end())) {
                break;
            }
            q.lock();
            if (me.eState == Waiter::Waiting) {
                m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), &me));
                return Waiter::Waiting;
            }
            q.unlock();
            // The state changed just before the deadline: its post follows (from the holder
            // or the call before in the chain), and me must live until then.
            me.sem.wait();
            break;
        }
        // The post orders these reads after the change.
        if (me.eState == Waiter::Done && me.pNextToWake) {
            me.pNextToWake->sem.post();
        }
        if (me.eState != Waiter::Retry) {
            return me.eState;
        }
        q.lock();
        bRetry = true;
    }
}

Waiter* Channel::release() {
    if (m_waiting.empty()) {
        m_bHeld = false;
        return nullptr;
    }
    Waiter* pNext = m_waiting.front();
    m_waiting.pop_front();
    if (pNext->nTicket == 0) {
        // A flush or a first contact gets the channel itself: it would rarely win a race.
        pNext->eState = Waiter::Holder;
    } else {
        // A sender races for it: a holder that comes straight back writes its message too,
        // without the hand-over.
        m_bHeld = false;
        pNext->eState = Waiter::Retry;
    }
    return pNext;
}

void Channel::takePending() {
    if (m_nPending.load(std::memory_order_relaxed) == 0) {
        // A call queuing now waits in m_waiting: release() hands the channel to it.
        return;
    }
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        m_taking.swap(m_pending);
        m_nPending.store(0, std::memory_order_relaxed);
    }
    for (Entry& entry : m_taking) {
        // Sequences are given here, by the one holder, so that the wire sees them in order.
        // Before the sequence would wrap, a new sender id: a sink takes a sequence that is not
        // above the last one of its sender as a duplicate.
        if (m_nNextSequence == 0) {
            m_nSenderId = randomSenderId();
            m_nNextSequence = 1;
        }
        entry.nSequence = m_nNextSequence++;
        frame::putU64(reinterpret_cast<uint8_t*>(&entry.sMessage[frame::kHeadSize]), m_nSenderId);
        frame::putU32(reinterpret_cast<uint8_t*>(&entry.sMessage[frame::kHeadSize + 8]),
                      entry.nSequence);
        m_nTakenThrough = entry.nTicket;
        m_inFlight.push_back(std::move(entry));
    }
    m_taking.clear();
}

int Channel::writeWindow(const Deadline& deadline) {
    constexpr size_t kMaxBatch = 64;
    size_t nEnd = m_nSent;
    // No second message before the connection has answered once; at most each entry's
    // window unanswered, itself included.
    while (nEnd < m_inFlight.size() && (nEnd == 0 || m_bConnectionAnswered) &&
           nEnd < m_inFlight[nEnd].nWindow) {
        ++nEnd;
    }
    size_t nOffset = 0; // into the first unsent entry
    while (m_nSent < nEnd) {
        iovec parts[kMaxBatch];
        size_t nParts = 0;
        for (size_t i = m_nSent; i < nEnd && nParts < kMaxBatch; ++i, ++nParts) {
            const std::string& sMessage = m_inFlight[i].sMessage;
            size_t nSkip = nParts == 0 ? nOffset : 0;
            parts[nParts].iov_base = const_cast<char*>(sMessage.data() + nSkip);
            parts[nParts].iov_len = sMessage.size() - nSkip;
        }
        msghdr header = {};
        header.msg_iov = parts;
        header.msg_iovlen = nParts;
        ssize_t n = ::sendmsg(m_nDescriptor, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return errno;
            }
            int nError = waitFor(m_nDescriptor, POLLOUT, deadline);
            if (nError != 0) {
                return nError;
            }
            continue;
        }
        size_t nWritten = static_cast<size_t>(n);
        for (size_t i = 0; i < nParts && nWritten >= parts[i].iov_len; ++i) {
            nWritten -= parts[i].iov_len;
            nOffset = 0;
            ++m_nSent;
        }
        nOffset += nWritten;
        m_lastUse = Deadline::Clock::now();
    }
    return 0;
}

void Channel::publish() {
    uint64_t nDone =
        m_nSent < m_inFlight.size() ? m_inFlight[m_nSent].nTicket - 1 : m_nTakenThrough;
    // After a reconnection the entries go again; their calls have returned already.
    if (nDone <= m_nDoneThrough) {
        return;
    }
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        m_nDoneThrough = nDone;
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            Waiter* p = *it;
            if (p->nTicket != 0 && p->nTicket <= nDone) {
                p->eState = Waiter::Done;
                p->pNextToWake = nullptr;
                if (!m_posting.empty()) {
                    m_posting.back()->pNextToWake = p;
                }
                m_posting.push_back(p);
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!m_posting.empty()) {
        m_posting.front()->sem.post();
    }
    m_posting.clear();
}

int Channel::drive(const Deadline& deadline, uint64_t nWritten, uint64_t nAnswered) {
    // Rounds that a holder whose own message is written spends on what others queued.
    constexpr int kExtraRounds = 8;
    int nRounds = 0;
    auto reached = [&] {
        return (nWritten == 0 || m_nDoneThrough >= nWritten) &&
               (nAnswered == 0 || m_inFlight.empty() || m_inFlight.front().nTicket > nAnswered);
    };
    if (closedWhileIdle()) {
        closeConnection();
    }
    for (;;) {
        takePending();
        if (overdue()) {
            // The answers that have come meanwhile first: nobody may have read them.
            int nError = collect(Deadline(Deadline::Clock::now()));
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
                m_spConnection = openStream(KovaProxyDependent::parseCallbackAddress(m_sAddress),
                                            deadline, m_nDescriptor);
            } catch (const KovaException& e) {
                closeConnection();
                if (e.getCode() == ETIMEDOUT) {
                    return reached() ? 0 : ETIMEDOUT;
                }
                // Whoever listens there now may be another sink.
                forget();
                failAll("the sink went away and cannot be reached again; the outcome is unknown.",
                        e.getCode());
                publish();
                return 0;
            }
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

// This process's id, renewed in a child by the fork handler (a system call per notification
// would show in the kept rate).
std::atomic<pid_t> g_nPid{0};

// The process's channels by callback address. A child after fork starts with none: the
// parent's connections and their sequence numbers are not its own.
struct Registry {
    std::mutex lock;
    pid_t nPid = ::getpid();
    std::map<KovaString, std::shared_ptr<Channel>> channels;
    // Under lock: when the map was last looked over for idle channels.
    Deadline::Clock::time_point lastSweep = Deadline::Clock::now();
};

Registry& registry() {
    // Never destroyed: kept connections may be used until the process ends.
    static Registry* pRegistry = [] {
        Registry* p = new Registry;
        g_nPid = ::getpid();
        ::pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
                         [] {
                             Registry& r = registry();
                             for (auto& item : r.channels) {
                                 item.second->abandonInChild();
                                 // Its lock may be held by a thread that the child lacks.
                                 new std::shared_ptr<Channel>(item.second);
                             }
                             r.channels.clear();
                             r.nPid = ::getpid();
                             g_nPid = r.nPid;
                             r.lock.unlock();
                         });
        return p;
    }();
    return *pRegistry;
}

// How long a channel that no proxy holds and that carries nothing stays in the map: 60 s, or
// for tests KVNET_TEST_CHANNEL_IDLE_MS.
std::chrono::milliseconds channelIdleTime() {
    if (const char* psz = std::getenv("KVNET_TEST_CHANNEL_IDLE_MS")) {
        return std::chrono::milliseconds(std::max(1L, std::strtol(psz, nullptr, 10)));
    }
    return std::chrono::milliseconds(60000);
}

// Under r.lock: drops the channels that no proxy holds, with nothing queued or in flight and
// no use for the idle time (one entry per address ever used would only grow).
void sweepIdle(Registry& r) {
    Deadline::Clock::time_point now = Deadline::Clock::now();
    std::chrono::milliseconds idle = channelIdleTime();
    if (now - r.lastSweep < idle / 4) {
        return;
    }
    r.lastSweep = now;
    for (auto it = r.channels.begin(); it != r.channels.end();) {
        Channel& channel = *it->second;
        bool bIdle = false;
        // No proxy holds it, so no call uses it; the lock is only tried (a call's locks are
        // taken the other way round), and orders the reads after its last use.
        std::unique_lock<std::mutex> q(channel.m_queueLock, std::defer_lock);
        if (it->second.use_count() == 1 && q.try_lock()) {
            bIdle = !channel.m_bHeld && channel.m_waiting.empty() && channel.m_pending.empty() &&
                    channel.m_inFlight.empty() &&
                    now - std::max(channel.m_lastUse, channel.m_touched) >= idle;
            q.unlock(); // before the channel and its lock go
        }
        it = bIdle ? r.channels.erase(it) : std::next(it);
    }
}

std::shared_ptr<Channel> channelFor(const KovaString& sAddress) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    sweepIdle(r);
    std::shared_ptr<Channel>& spChannel = r.channels[sAddress];
    if (!spChannel) {
        spChannel = std::make_shared<Channel>(sAddress);
    }
    spChannel->m_touched = Deadline::Clock::now();
    return spChannel;
}

} // namespace

pid_t currentPid();

namespace {

// The proxy's channel, kept in its state while the process is the same.
std::shared_ptr<Channel> channelOf(ProxyState& state, const KovaString& sAddress) {
    std::lock_guard<std::mutex> lock(state.mutex());
    state.adoptLocked();
    if (!state.spChannel || state.nChannelPid != state.nPid) {
        state.spChannel = channelFor(sAddress);
        state.nChannelPid = state.nPid;
    }
    return std::static_pointer_cast<Channel>(state.spChannel);
}

} // namespace

int Deadline::left() const {
    auto nLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
    return nLeft <= 0 ? 0 : static_cast<int>((nLeft + 999) / 1000);
}

int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent) {
    size_t nSent = 0;
    size_t nIgnored = 0;
    size_t& nSentOut = pnSent ? *pnSent : nIgnored;
    nSentOut = 0;
    while (nSent < nSize) {
        ssize_t n = ::send(nDescriptor, pData + nSent, nSize - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            nSent += static_cast<size_t>(n);
            nSentOut = nSent;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        int nError = waitFor(nDescriptor, POLLOUT, deadline);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot) {
    for (;;) {
        ssize_t n = ::recv(nDescriptor, pData + nGot, nSize - nGot, MSG_DONTWAIT);
        if (n > 0) {
            nGot += static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) {
            return ENOTCONN;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        int nError = waitFor(nDescriptor, POLLIN, deadline);
        if (nError != 0) {
            return nError;
        }
    }
}

int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot) {
    while (nGot < nSize) {
        int nError = recvSomeBefore(nDescriptor, pData, nSize, deadline, nGot);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

pid_t currentPid() {
    registry();
    return g_nPid;
}

namespace {

// Serialises the replacement of a proxy's lock in a child; taken around fork, so that no
// child inherits it held.
std::mutex& freshLockGuard() {
    static std::mutex* pGuard = [] {
        std::mutex* p = new std::mutex;
        ::pthread_atfork([] { freshLockGuard().lock(); }, [] { freshLockGuard().unlock(); },
                         [] { freshLockGuard().unlock(); });
        return p;
    }();
    return *pGuard;
}

} // namespace

ProxyState::ProxyState() : m_pLock(new std::mutex), m_nLockPid(currentPid()) {
    freshLockGuard();
}

ProxyState::~ProxyState() {
    delete m_pLock.load();
}

std::mutex& ProxyState::mutex() {
    pid_t nNow = currentPid();
    if (m_nLockPid.load(std::memory_order_acquire) != nNow) {
        std::lock_guard<std::mutex> guard(freshLockGuard());
        if (m_nLockPid.load(std::memory_order_relaxed) != nNow) {
            // The parent's lock is left as it is (a thread the child lacks may hold it).
            m_pLock.store(new std::mutex, std::memory_order_relaxed);
            m_nLockPid.store(nNow, std::memory_order_release);
        }
    }
    return *m_pLock.load(std::memory_order_acquire);
}

void ProxyState::adoptLocked() {
    pid_t nNow = currentPid();
    if (nPid != nNow) {
        nPid = nNow;
        failures.clear();
        nOutstanding = 0;
        eLast = KovaProxyDependent::ConfirmationNone;
    }
}

std::string plainMessage(uint32_t nHandle, const std::string& sContent) {
    // The typed long: the low 32 bits, then four zero bytes.
    uint8_t head[frame::kHeadSize] = {};
    frame::putU32(head, nHandle);
    std::string sMessage(reinterpret_cast<const char*>(head), sizeof head);
    sMessage += sContent;
    return sMessage;
}

std::string composeContent(const Notice& notice, int nDescriptor) {
    if (notice.address.m_nType == KovaCallbackAddress::TypePipe) {
        PipeContentConnection connection(notice.address.m_sPipeName, nDescriptor);
        notice.compose(connection);
        return std::move(connection.bytes());
    }
    SocketContentConnection connection(notice.address.m_sHost, notice.address.m_nPort, nDescriptor);
    notice.compose(connection);
    return std::move(connection.bytes());
}

Confirmation sendOnOwnConnection(const Notice& givenNotice, bool bConfirm,
                                 const Deadline& deadline) {
    std::shared_ptr<Channel> spChannel;
    if (bConfirm) {
        spChannel = channelFor(givenNotice.sAddress);
        if (spChannel->m_bPlainOnly) {
            bConfirm = false;
        }
    }
    // Each connection is local: leaving this function, normally or by an exception, closes it.
    int nDescriptor = -1;
    KovaSmartPointer<KovaConnection> spConnection;
    try {
        spConnection = openStream(givenNotice.address, deadline, nDescriptor);
    } catch (const KovaException& e) {
        if (spChannel && e.getCode() != ETIMEDOUT) {
            spChannel->forget();
        }
        throw;
    }
    // The content is written only now that the sink is there, as it always was after the
    // handle; an exception of addContent closes the connection with nothing sent.
    Notice composed;
    const Notice* pNotice = &givenNotice;
    if (givenNotice.compose) {
        composed = givenNotice;
        composed.compose = nullptr;
        composed.sContent = composeContent(givenNotice, nDescriptor);
        pNotice = &composed;
    }
    const Notice& notice = *pNotice;
    if (notice.sContent.size() > frame::kMaxFramedContent) {
        bConfirm = false;
    }
    // A fresh connection carries the framed form without the kept fields: a sink that does
    // not answer then still reads the handle and exactly the content.
    std::string sMessage = bConfirm ? framedMessage(notice, frame::kFormFramed, 0, 0)
                                    : plainMessage(notice.nHandle, notice.sContent);
    size_t nSent = 0;
    int nError = sendBefore(nDescriptor, sMessage.data(), sMessage.size(), deadline, &nSent);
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
        return KovaProxyDependent::Unconfirmed;
    }
    // The end of the stream tells a sink that does not answer, and whose callback reads to
    // the end, that the content is complete.
    ::shutdown(nDescriptor, SHUT_WR);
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
        raise(timedOut(notice));
    }
    if (nError != 0) {
        if (nGot == 0) {
            // Closed without a word: a sink that reads notifications but never answers.
            spChannel->m_bAnswers = false;
            spChannel->m_bPlainOnly = true;
            return KovaProxyDependent::Unconfirmed;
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
    return KovaProxyDependent::Confirmed;
}

void throwPendingFailure(ProxyState& state) {
    std::unique_lock<std::mutex> lock(state.mutex());
    state.adoptLocked();
    if (state.failures.empty()) {
        return;
    }
    Failure f = state.failures.front();
    state.failures.pop_front();
    lock.unlock();
    throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, true);
}

namespace {

// Throws the failure of the call's own kept notification, if one was recorded: it was not
// sent, or its connection failed before the call returned.
void throwOwnFailure(ProxyState& state, uint64_t nTicket) {
    std::unique_lock<std::mutex> lock(state.mutex());
    auto it = std::find_if(state.failures.begin(), state.failures.end(),
                           [&](const Failure& f) { return f.nTicket == nTicket; });
    if (it == state.failures.end()) {
        return;
    }
    Failure f = *it;
    state.failures.erase(it);
    lock.unlock();
    raise(f);
}

} // namespace

namespace {

// Holds the channel from a call's turn to its end: hands it on at every exit.
class HolderGuard {
public:
    explicit HolderGuard(Channel& channel) : m_channel(channel) {}
    ~HolderGuard() {
        Waiter* pNext = nullptr;
        {
            std::lock_guard<std::mutex> q(m_channel.m_queueLock);
            pNext = m_channel.release();
        }
        if (pNext) {
            pNext->sem.post();
        }
    }
    HolderGuard(const HolderGuard&) = delete;
    HolderGuard& operator=(const HolderGuard&) = delete;

private:
    Channel& m_channel;
};

} // namespace

void sendKept(const Notice& notice, const std::shared_ptr<ProxyState>& spState,
              const Deadline& deadline) {
    throwPendingFailure(*spState);
    std::shared_ptr<Channel> spChannel = channelOf(*spState, notice.sAddress);
    Channel& channel = *spChannel;
    auto setLast = [&](Confirmation eLast) {
        std::lock_guard<std::mutex> lock(spState->mutex());
        spState->eLast = eLast;
    };
    if (channel.m_bPlainOnly || notice.sContent.size() > frame::kMaxFramedContent) {
        setLast(sendOnOwnConnection(notice, false, deadline));
        return;
    }
    auto waitedTooLong = [&] {
        return failure(notice.sAddress, notice.nHandle, notice.nNotificationId,
                       "the deadline passed while waiting for the kept connection.", ETIMEDOUT);
    };
    // The sender id and sequence are filled in by the holder that takes the entry.
    Entry entry;
    entry.nHandle = notice.nHandle;
    entry.nNotificationId = notice.nNotificationId;
    entry.due = deadline.end();
    entry.nWindow = static_cast<size_t>(spState->nWindow.load());
    entry.sMessage = framedMessage(notice, frame::kFormKept, 0, 0);
    entry.spOwner = spState;
    Waiter me;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    bool bHolder = false;
    if (!channel.m_bAnswers) {
        if (channel.await(q, me, deadline) != Waiter::Holder) {
            q.unlock();
            raise(waitedTooLong());
        }
        bHolder = true;
        q.lock();
        if (!channel.m_bAnswers && channel.m_inFlight.empty() && channel.m_pending.empty()) {
            q.unlock();
            HolderGuard guard(channel);
            // First contact: a connection of its own, so that a sink that does not answer
            // sees exactly one message and the end of the stream.
            setLast(sendOnOwnConnection(notice, true, deadline));
            return;
        }
    }
    entry.nTicket = me.nTicket = ++channel.m_nLastTicket;
    {
        std::lock_guard<std::mutex> stateLock(spState->mutex());
        spState->adoptLocked();
        ++spState->nOutstanding;
    }
    channel.m_pending.push_back(std::move(entry));
    channel.m_nPending.store(channel.m_pending.size(), std::memory_order_relaxed);
    Waiter::State eState = bHolder ? Waiter::Holder : channel.await(q, me, deadline);
    if (eState == Waiter::Waiting) {
        // The deadline passed: a message still queued is taken back; one that a holder took
        // may still go.
        auto it = std::find_if(channel.m_pending.begin(), channel.m_pending.end(),
                               [&](const Entry& e) { return e.nTicket == me.nTicket; });
        bool bTakenBack = it != channel.m_pending.end();
        if (bTakenBack) {
            channel.m_pending.erase(it);
            channel.m_nPending.store(channel.m_pending.size(), std::memory_order_relaxed);
            std::lock_guard<std::mutex> stateLock(spState->mutex());
            --spState->nOutstanding;
        }
        q.unlock();
        raise(bTakenBack ? waitedTooLong() : timedOut(notice));
    }
    if (q.owns_lock()) {
        q.unlock();
    }
    int nError = 0;
    if (eState == Waiter::Holder) {
        HolderGuard guard(channel);
        nError = channel.drive(deadline, me.nTicket, 0);
    }
    // Only the call's own failure: a refusal of an earlier notification that came meanwhile
    // waits for the next call, since this one's notification went.
    throwOwnFailure(*spState, me.nTicket);
    if (nError != 0) {
        raise(timedOut(notice));
    }
}

void flushKept(const KovaString& sAddress, const std::shared_ptr<ProxyState>& spState,
               const Deadline& deadline) {
    std::shared_ptr<Channel> spChannel = channelFor(sAddress);
    Channel& channel = *spChannel;
    Waiter me;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    // What was queued before this call is what it waits for.
    uint64_t nAnswered = channel.m_nLastTicket;
    if (channel.await(q, me, deadline) != Waiter::Holder) {
        q.unlock();
        throw KovaException("KovaProxyDependent::flush: the deadline passed while waiting for "
                            "the kept connection to " +
                                sAddress + "; the outcome is unknown.",
                            ETIMEDOUT);
    }
    int nError = 0;
    {
        HolderGuard guard(channel);
        nError = channel.drive(deadline, 0, nAnswered);
    }
    throwPendingFailure(*spState);
    if (nError != 0) {
        throw KovaException("KovaProxyDependent::flush: answers from " + sAddress +
                                " are missing at the deadline; their outcome is unknown.",
                            ETIMEDOUT);
    }
}

} // namespace detail
} // namespace KovaNet
