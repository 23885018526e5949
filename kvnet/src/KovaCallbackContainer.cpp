#include "KovaCallbackContainer.hpp"

namespace KovaNet {

using KovaSupport::KovaCriticalSection;

KovaCallbackContainer::KovaCallbackContainer() : m_nIdCounter(0) {}

KovaCallbackContainer::~KovaCallbackContainer() = default;

int KovaCallbackContainer::getNewId() {
    KovaCriticalSection guard(m_lock, true);
    int nId = m_nIdCounter;
    // Wraps to the most negative id; in signed arithmetic the step past INT_MAX is undefined.
    m_nIdCounter = static_cast<int>(static_cast<unsigned int>(m_nIdCounter) + 1u);
    return nId;
}

void KovaCallbackContainer::add(KovaSmartPointer<KovaNotificationCallback> spCallback) {
    if (spCallback == nullptr) {
        return;
    }
    KovaSmartPointer<KovaNotificationCallback> spReplaced;
    KovaCriticalSection guard(m_lock, true);
    // A replaced callback is released after the unlock, as in remove.
    KovaSmartPointer<KovaNotificationCallback>& spEntry = m_callbackMap[spCallback->getId()];
    spReplaced = spEntry;
    spEntry = spCallback;
}

KovaSmartPointer<KovaNotificationCallback> KovaCallbackContainer::lookup(int nId) {
    KovaCriticalSection guard(m_lock, true);
    auto it = m_callbackMap.find(nId);
    if (it == m_callbackMap.end()) {
        return KovaSmartPointer<KovaNotificationCallback>();
    }
    return it->second;
}

void KovaCallbackContainer::remove(int nId) {
    KovaSmartPointer<KovaNotificationCallback> spRemoved;
    KovaCriticalSection guard(m_lock, true);
    auto it = m_callbackMap.find(nId);
    if (it != m_callbackMap.end()) {
        // The callback is released after the erase and the unlock, so a destructor that
        // calls back into the registry finds it consistent.
        spRemoved = it->second;
        m_callbackMap.erase(it);
    }
}

} // namespace KovaNet
