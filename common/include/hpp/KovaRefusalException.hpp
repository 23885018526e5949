/// @file
/// What a notifier throws for one notification whose outcome it reports: the sink's refusal,
/// or, in kept delivery, an earlier notification whose outcome is unknown.
#pragma once

#include "KovaException.hpp"
#include "KovaNetExport.hpp"

namespace KovaNet {

/// A report on one notification: the sink refused it (the code names the reason: EREMOTEIO
/// callback failed, ENXIO unknown handle, EACCES not permitted, EMSGSIZE over the size limit,
/// EBADMSG malformed, ESHUTDOWN sink closing), or, for an earlier notification of kept
/// delivery, its outcome is unknown (ETIMEDOUT, ECONNRESET or the connection's errno; the text
/// says so). The text names the handle and the notification.
///
/// Confirmed delivery throws the refusal of the call's own notification (isEarlier() false).
/// Kept delivery throws, from a later call of the same proxy or from flush(), the report of an
/// earlier notification (isEarlier() true); such a call sent nothing of its own.
class KVNET_API KovaRefusalException : public KovaSupport::KovaException {
public:
    /// A report with the text sText and code nCode on the notification nNotificationId;
    /// bEarlier tells that it is not the throwing call's own notification.
    KovaRefusalException(const KovaSupport::KovaString& sText, int nCode, long nNotificationId,
                         bool bEarlier);
    /// Copies text, code, notification id and the earlier flag.
    KovaRefusalException(const KovaRefusalException&) = default;
    /// Copies text, code, notification id and the earlier flag.
    KovaRefusalException& operator=(const KovaRefusalException&) = default;
    /// Releases the text.
    ~KovaRefusalException() override;

    /// The id (KovaNotification::getId()) of the notification this report is about.
    long getNotificationId() const;
    /// True when the notification is an earlier one of the proxy, not the throwing call's:
    /// the call then sent nothing, and its own notification should be sent again.
    bool isEarlier() const;

private:
    long m_nNotificationId;
    bool m_bEarlier;
};

} // namespace KovaNet
