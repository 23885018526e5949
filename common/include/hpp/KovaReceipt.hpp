/// @file
/// What became of one queued notification: its ticket, its id and its outcome.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaString.hpp"

#include <cstdint>

namespace KovaNet {

/// The receipt of one notification of queued delivery (KovaProxyDependent::DeliveryQueued).
/// Every ticket that KovaProxyDependent::enqueue gives gets exactly one.
class KVNET_API KovaReceipt {
public:
    /// What became of the notification.
    enum Outcome {
        /// The sink ran the callback and it returned.
        Delivered,
        /// The sink refused it; getReason() gives the sink's reason.
        Refused,
        /// Taken by a sink that does not answer (one that reads only the plain form).
        Unconfirmed,
        /// Never written: it is safe to send again.
        NotSent,
        /// Written, but no answer came: it may or may not have been delivered.
        OutcomeUnknown
    };

    /// A receipt for ticket nTicket of notification nNotificationId.
    KovaReceipt(std::uint64_t nTicket, long nNotificationId, Outcome eOutcome,
                const KovaSupport::KovaString& sReason);
    /// Copies every field.
    KovaReceipt(const KovaReceipt&) = default;
    /// Copies every field.
    KovaReceipt& operator=(const KovaReceipt&) = default;
    /// Releases the reason.
    ~KovaReceipt();

    /// The ticket that enqueue returned for the notification.
    std::uint64_t getTicket() const;
    /// The notification's id (KovaNotification::getId()).
    long getNotificationId() const;
    /// What became of the notification.
    Outcome getOutcome() const;
    /// For Refused, the sink's reason ("callback failed", "unknown handle", "not permitted",
    /// "over the size limit", "malformed", "sink closing"); for NotSent and OutcomeUnknown,
    /// what went wrong; empty otherwise.
    const KovaSupport::KovaString& getReason() const;

private:
    std::uint64_t m_nTicket;
    long m_nNotificationId;
    Outcome m_eOutcome;
    KovaSupport::KovaString m_sReason;
};

} // namespace KovaNet
