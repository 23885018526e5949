// The loop's records: the observer and the statistics shared with the sink's other threads,
// the description of a message for them, and the drop log (a few records a second per reason,
// then the count of the rest).
#include "sink/LoopState.hpp"

#include "KovaLogging.hpp"
#include "KovaSinkStateObserver.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;

// ---- SinkShared ----------------------------------------------------------------------------

void SinkShared::setObserver(KovaSinkObserver* pObserver) {
    // Callbacks run under this same mutex, so replacing the observer waits for a callback in
    // progress on another thread, and the old observer is not called once this returns. The mutex
    // is recursive, so an observer may call this from inside its own callback.
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    m_pObserver = pObserver;
    m_bObserved.store(pObserver != nullptr);
}

// The flag is updated under the lock together with the permissions it sums up, so two concurrent
// setters cannot leave one's flag beside the other's permissions.
void SinkShared::setPermissions(const SinkPermissions& permissions) {
    std::lock_guard<std::mutex> guard(m_permissionsMutex);
    m_permissions = permissions;
    m_bRestricted.store(permissions.restricted());
}

// Returns a copy made under the lock, so the caller can read it while another thread sets new
// permissions.
SinkPermissions SinkShared::permissions() const {
    std::lock_guard<std::mutex> guard(m_permissionsMutex);
    return m_permissions;
}

// The copy is a snapshot: its counters belong together and do not move while the caller reads
// them.
KovaSinkStatistics SinkShared::statistics() const {
    std::lock_guard<std::mutex> guard(m_statsMutex);
    return m_stats;
}

// Calls the observer with the lock held, so a slow observer delays the caller. What it throws ends
// here and does not unwind into the code that reported the message.
void SinkShared::taken(const KovaSinkMessage& message) {
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    if (!m_pObserver) {
        return;
    }
    try {
        m_pObserver->messageTaken(message);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

void SinkShared::dropped(const KovaSinkMessage& message, KovaSinkDropReason eReason) {
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    // Tested again under the lock, because the observer can be removed after drop() asked
    // observed().
    if (!m_pObserver) {
        return;
    }
    try {
        m_pObserver->messageDropped(message, eReason);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

// The state is stored before anything else, whether or not an observer is to be told, so it is
// already in place when sinkDown runs.
void SinkShared::down(KovaSinkState eState, const KovaString& sReason, bool bTell) {
    m_nState.store(static_cast<int>(eState));
    if (!bTell) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_observerMutex);
    // The cast gives null both for no observer and for one that does not implement the state
    // interface; either way nobody is told.
    auto* pObserver = dynamic_cast<KovaSinkStateObserver*>(m_pObserver);
    if (!pObserver) {
        return;
    }
    try {
        pObserver->sinkDown(eState, sReason);
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: the observer threw; ignored" << endrecord;
    }
}

namespace loop {

namespace {

// TCP is reported as "socket", the same word the transport option uses.
const char* transportName(SinkTransport eTransport) {
    switch (eTransport) {
    case SinkTransport::Pipe:
        return "pipe";
    case SinkTransport::Tcp:
        return "socket";
    case SinkTransport::Udp:
        return "udp";
    }
    return "";
}

KovaString dotted(uint32_t nAddress) {
    char sz[INET_ADDRSTRLEN];
    in_addr address;
    address.s_addr = htonl(nAddress);
    ::inet_ntop(AF_INET, &address, sz, sizeof sz);
    return sz;
}

// Clears only the suppressed count; callers restart the window themselves.
void flushDropLog(LoopState& s, KovaSinkDropReason eReason) {
    DropLog& log = s.dropLogs[static_cast<int>(eReason)];
    if (log.nSuppressed > 0) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: " << log.nSuppressed
                    << " more notifications dropped (" << toString(eReason)
                    << ") in the last second" << endrecord;
        log.nSuppressed = 0;
    }
}

} // namespace

// Reasons without a status of their own are answered as Malformed.
frame::Status statusOf(KovaSinkDropReason eReason) {
    switch (eReason) {
    case KovaSinkDropReason::UnknownHandle:
        return frame::Status::UnknownHandle;
    case KovaSinkDropReason::NotPermitted:
        return frame::Status::NotPermitted;
    case KovaSinkDropReason::OverSize:
        return frame::Status::OverSize;
    case KovaSinkDropReason::CallbackThrew:
        return frame::Status::CallbackFailed;
    case KovaSinkDropReason::SinkClosing:
        return frame::Status::SinkClosing;
    default:
        return frame::Status::Malformed;
    }
}

// At least one of pConnection and pReady must be given. With both, the peer is taken from the
// connection and the handle and bytes from the ready message.
KovaSinkMessage describe(const LoopState& s, const Connection* pConnection, const Ready* pReady) {
    KovaSinkMessage message;
    message.sTransport = transportName(s.endpoint.eTransport);
    message.sAddress = s.endpoint.sAddress;
    uint32_t nAddress = pConnection ? pConnection->nPeerAddress : pReady->nPeerAddress;
    int nPort = pConnection ? pConnection->nPeerPort : pReady->nPeerPort;
    if (s.endpoint.eTransport == SinkTransport::Pipe) {
        // Only a connection carries the uid and pid; without one the message keeps its default
        // values for them.
        if (pConnection) {
            message.nPeerUid = pConnection->nUid;
            message.nPeerPid = pConnection->nPid;
        }
        message.sPeer =
            "uid " + std::to_string(message.nPeerUid) + " pid " + std::to_string(message.nPeerPid);
    } else {
        message.sPeerAddress = dotted(nAddress);
        message.nPeerPort = nPort;
        message.sPeer = message.sPeerAddress + ":" + std::to_string(nPort);
    }
    const std::size_t nMaxMessage = s.lim.nMaxMessage;
    if (pReady) {
        message.bHasHandle = pReady->bHasHandle;
        message.nHandle = pReady->nHandle;
        message.bFramed = pReady->bFramed;
        if (pReady->bytes.size() > pReady->nPosition) {
            // The bytes begin at nPosition, past the head: a 100-byte buffer with position 8
            // yields 92 bytes, cut to nMaxMessage if that is less.
            std::size_t nLength = std::min(pReady->bytes.size() - pReady->nPosition, nMaxMessage);
            message.sBytes.assign(pReady->bytes.data() + pReady->nPosition, nLength);
        }
    } else if (pConnection) {
        // Describes a message still being received, from whatever has arrived. Until the head is
        // whole, neither handle nor bytes are set.
        std::size_t nHave = pConnection->have();
        const uint8_t* p = pConnection->head();
        if (nHave >= frame::kHeadSize) {
            message.bHasHandle = true;
            message.nHandle = frame::getU32(p);
            // A second word of zero marks a plain message. The kept form has further fields after
            // the head, which are skipped so that sBytes holds only payload.
            message.bFramed = frame::getU32(p + 4) != 0;
            std::size_t nSkip =
                message.bFramed && frame::formOf(frame::getU32(p + 4)) == frame::kFormKept
                    ? frame::kHeadSize + frame::kKeptFieldsSize
                    : frame::kHeadSize;
            if (nHave > nSkip) {
                message.sBytes.assign(reinterpret_cast<const char*>(p) + nSkip,
                                      std::min(nHave - nSkip, nMaxMessage));
            }
        }
    }
    return message;
}

// Each drop is counted, and told to an observer if there is one; only the log is rate limited. A
// caller that already has a description passes it as pMessage, which spares building another.
void drop(LoopState& s, const Connection* pConnection, const Ready* pReady,
          KovaSinkDropReason eReason, const char* pszDetail, const KovaSinkMessage* pMessage) {
    count(s,
          [eReason](KovaSinkStatistics& stats) { ++stats.anDropped[static_cast<int>(eReason)]; });
    if (s.shared.observed()) {
        s.shared.dropped(pMessage ? *pMessage : describe(s, pConnection, pReady), eReason);
    }
    DropLog& log = s.dropLogs[static_cast<int>(eReason)];
    // A window that began at 5000 still covers a drop at 5999; one at 6000 first logs the
    // suppressed count, then opens a new window.
    if (s.nNow - log.nWindowStart >= 1000) {
        flushDropLog(s, eReason);
        log.nWindowStart = s.nNow;
        log.nInWindow = 0;
    }
    if (log.nInWindow >= kDropRecordsPerSecond) {
        ++log.nSuppressed;
        // Tells flushDropLogs and nextDropLogFlush that a count is waiting to be logged.
        s.bDropLogsHeld = true;
        return;
    }
    ++log.nInWindow;
    // The peer is described only if the record will be written, as describe() also copies the
    // message's bytes.
    if (KovaSupport::KovaLogging::getInstance().isEnabled(1)) {
        KovaString sPeer = pMessage ? pMessage->sPeer : describe(s, pConnection, pReady).sPeer;
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: notification dropped (" << toString(eReason)
                    << ") from " << sPeer << (pszDetail ? ": " : "") << (pszDetail ? pszDetail : "")
                    << endrecord;
    }
}

// Logs the counts left over when no later drop of the same reason arrives to push them out, so it
// has to be called as time passes.
void flushDropLogs(LoopState& s) {
    if (!s.bDropLogsHeld) {
        return;
    }
    bool bHeld = false;
    for (int i = 0; i < kKovaSinkDropReasonCount; ++i) {
        if (s.dropLogs[i].nSuppressed > 0 && s.nNow - s.dropLogs[i].nWindowStart >= 1000) {
            flushDropLog(s, static_cast<KovaSinkDropReason>(i));
            s.dropLogs[i].nWindowStart = s.nNow;
            s.dropLogs[i].nInWindow = 0;
        }
        // A reason whose window is still running keeps the flag set, so its count is looked at
        // again on a later call.
        bHeld = bHeld || s.dropLogs[i].nSuppressed > 0;
    }
    s.bDropLogsHeld = bHeld;
}

// Gives a point on the clock of s.nNow, not a delay, or -1 when nothing waits. With counts held in
// windows begun at 2000 and 2400 the answer is 3000, the earlier end.
long long nextDropLogFlush(const LoopState& s) {
    if (!s.bDropLogsHeld) {
        return -1;
    }
    long long nNext = -1;
    for (const DropLog& log : s.dropLogs) {
        if (log.nSuppressed > 0) {
            long long nAt = log.nWindowStart + 1000;
            if (nNext < 0 || nAt < nNext) {
                nNext = nAt;
            }
        }
    }
    return nNext;
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
