// The registry of notification callbacks of one callback sink: callbacks are stored under their
// int ids, found again by the id that arrives with a notification, and kept alive while
// registered. One recursive lock serialises every operation and can be held across several.
#pragma once

#include "KovaCriticalSection.hpp"
#include "KovaNetExport.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaSmartPointer.hpp"

#include <map>

namespace KovaNet {

class KVNET_API KovaCallbackContainer {
public:
    using NotificationCallbackMap = std::map<int, KovaSmartPointer<KovaNotificationCallback>>;

    KovaCallbackContainer();
    virtual ~KovaCallbackContainer();

    // Hands out 0, 1, 2, ...; after 2147483647 comes -2147483648. The map is not consulted.
    int getNewId();
    // Stores the callback under its own getId(), replacing (and releasing) any other callback
    // stored there. A null pointer is ignored.
    void add(KovaSmartPointer<KovaNotificationCallback> spCallback);
    // A new reference to the callback stored under nId, or null.
    KovaSmartPointer<KovaNotificationCallback> lookup(int nId);
    // Drops the callback stored under nId; an unknown id is ignored.
    void remove(int nId);
    // The registry's lock, for holding it across several calls.
    KovaSupport::KovaCriticalSectionObject& mutex() { return m_lock; }

protected:
    KovaSupport::KovaCriticalSectionObject m_lock;
    NotificationCallbackMap m_callbackMap;
    int m_nIdCounter;

private:
    KovaCallbackContainer(const KovaCallbackContainer&);
    KovaCallbackContainer& operator=(const KovaCallbackContainer&);
};

} // namespace KovaNet
