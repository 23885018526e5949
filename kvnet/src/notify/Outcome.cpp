#include "notify/Outcome.hpp"

#include "KovaException.hpp"
#include "KovaRefusalException.hpp"

#include <cerrno>
#include <string>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

namespace {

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

} // namespace

KovaString refusalReason(int nCode) {
    for (frame::Status e :
         {frame::Status::CallbackFailed, frame::Status::UnknownHandle, frame::Status::NotPermitted,
          frame::Status::OverSize, frame::Status::Malformed, frame::Status::SinkClosing}) {
        if (codeOf(e) == nCode) {
            return reasonOf(e);
        }
    }
    return "unknown answer";
}

Failure refusal(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                frame::Status eStatus, uint64_t nTicket) {
    Failure f{"KovaProxyDependent::remoteNotify: the sink at " + sAddress + " refused handle " +
                  std::to_string(nHandle) + ": " + reasonOf(eStatus) + " (notification " +
                  std::to_string(nNotificationId) + ").",
              codeOf(eStatus)};
    f.nNotificationId = nNotificationId;
    f.nTicket = nTicket;
    f.bRefusal = true;
    f.sReason = reasonOf(eStatus);
    return f;
}

Failure failure(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                const char* pszWhat, int nCode, uint64_t nTicket) {
    Failure f{"KovaProxyDependent::remoteNotify: handle " + std::to_string(nHandle) + " at " +
                  sAddress + " (notification " + std::to_string(nNotificationId) + "): " + pszWhat,
              nCode};
    f.nNotificationId = nNotificationId;
    f.nTicket = nTicket;
    f.sReason = pszWhat;
    return f;
}

// The call's own failure: a refusal as KovaRefusalException, the rest as KovaException.
[[noreturn]] void raise(const Failure& f) {
    if (f.bRefusal) {
        throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, false);
    }
    throw KovaException(f.sText, f.nCode);
}

Failure timedOut(const KovaString& sAddress, uint32_t nHandle, long nNotificationId) {
    return failure(sAddress, nHandle, nNotificationId,
                   "no answer within the deadline; the outcome is unknown (the notification may "
                   "still be delivered).",
                   ETIMEDOUT);
}

const char* const kUnknownAfterLoss =
    "the connection was lost before the sink answered, and the sink that answers now is not "
    "the one that had the notification; the outcome is unknown (it may have been delivered).";
const char* const kUnknownNoAnswer =
    "no answer within the deadline; the connection was dropped and the outcome is unknown (the "
    "notification may have been delivered).";

} // namespace detail
} // namespace KovaNet
