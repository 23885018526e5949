#include "KovaReceipt.hpp"

namespace KovaNet {

KovaReceipt::KovaReceipt(std::uint64_t nTicket, long nNotificationId, Outcome eOutcome,
                         const KovaSupport::KovaString& sReason)
    : m_nTicket(nTicket), m_nNotificationId(nNotificationId), m_eOutcome(eOutcome),
      m_sReason(sReason) {}

KovaReceipt::~KovaReceipt() = default;

std::uint64_t KovaReceipt::getTicket() const {
    return m_nTicket;
}

long KovaReceipt::getNotificationId() const {
    return m_nNotificationId;
}

KovaReceipt::Outcome KovaReceipt::getOutcome() const {
    return m_eOutcome;
}

const KovaSupport::KovaString& KovaReceipt::getReason() const {
    return m_sReason;
}

} // namespace KovaNet
