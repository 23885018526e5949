/*
 * Hands a connection to doCallback and sets the event only after that returns, so an exception
 * leaves it unset.
 */
#include "KovaNotificationCallback.hpp"

namespace KovaNet {

KovaNotificationCallback::KovaNotificationCallback(int nId)
    : KovaSupport::KovaEvent(), KovaSupport::KovaObjectBase(), m_nId(nId) {}

KovaNotificationCallback::~KovaNotificationCallback() = default;

void KovaNotificationCallback::callback(KovaSmartPointer<KovaConnection>& spConnection) {
    doCallback(spConnection);
    set();
}

} // namespace KovaNet
