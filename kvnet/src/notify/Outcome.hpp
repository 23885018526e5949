// What a notification came to: the sink's answer as text and code, the failures reported to a
// proxy's caller, and the confirmation a proxy tells.
#pragma once

#include "wire/NotificationFrame.hpp"

#include "KovaString.hpp"

#include <cstdint>

namespace KovaNet {

using KovaSupport::KovaString;
namespace detail {

// What is known of a proxy's last notification; in the order of the public enumeration,
// which the proxy converts to.
enum class Confirmation { None, Pending, Confirmed, Unconfirmed };

// A failure to report to a proxy's caller, about one notification.
struct Failure {
    Failure(const KovaString& sTextGiven = KovaString(), int nCodeGiven = 0)
        : sText(sTextGiven), nCode(nCodeGiven) {}
    KovaString sText;
    int nCode;
    long nNotificationId = 0;
    // The kept call whose notification it is (0: none), so that the call itself can tell its
    // own failure from an earlier one.
    uint64_t nTicket = 0;
    // The sink refused the notification (else its outcome is unknown or it was not sent).
    bool bRefusal = false;
    // The reason alone: the sink's for a refusal, else what went wrong.
    KovaString sReason;
};

// The sink's reason for a refusal with code nCode (as a refusal's Failure has it).
KovaString refusalReason(int nCode);

// The sink ran the callback (a duplicate was run before).
inline bool isDelivered(frame::Status eStatus) {
    return eStatus == frame::Status::Delivered || eStatus == frame::Status::Duplicate;
}

// The sink refused the notification with eStatus.
Failure refusal(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                frame::Status eStatus, uint64_t nTicket = 0);
// The notification failed for pszWhat (the text's end), with nCode.
Failure failure(const KovaString& sAddress, uint32_t nHandle, long nNotificationId,
                const char* pszWhat, int nCode, uint64_t nTicket = 0);
// No answer within the deadline: the outcome is unknown.
Failure timedOut(const KovaString& sAddress, uint32_t nHandle, long nNotificationId);

// The call's own failure: a refusal as KovaRefusalException, the rest as KovaException.
[[noreturn]] void raise(const Failure& f);

extern const char* const kUnknownAfterLoss;
extern const char* const kUnknownNoAnswer;

} // namespace detail
} // namespace KovaNet
