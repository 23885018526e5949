/*
 * Implements an exception that carries a notification id and an earlier flag beside the text and
 * code of KovaException; both are stored at construction and read back through const getters.
 */
#include "KovaRefusalException.hpp"

namespace KovaNet {

KovaRefusalException::KovaRefusalException(const KovaSupport::KovaString& sText, int nCode,
                                           long nNotificationId, bool bEarlier)
    : KovaSupport::KovaException(sText, nCode), m_nNotificationId(nNotificationId),
      m_bEarlier(bEarlier) {}

KovaRefusalException::~KovaRefusalException() = default;

long KovaRefusalException::getNotificationId() const {
    return m_nNotificationId;
}

bool KovaRefusalException::isEarlier() const {
    return m_bEarlier;
}

} // namespace KovaNet
