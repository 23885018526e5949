/// @file
/// The registry of notification callbacks of one callback sink: callbacks are stored under their
/// int ids, found again by the id that arrives with a notification, and kept alive while
/// registered. One recursive lock serialises every operation and can be held across several.
#pragma once

#include "KovaCriticalSection.hpp"
#include "KovaNetExport.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaSmartPointer.hpp"

#include <map>

namespace KovaNet {

/// The registry of a callback sink's notification callbacks, keyed by id.
///
/// Holds one reference to each registered callback. Every operation takes the registry's
/// recursive lock; the sink holds it from the lookup of a callback until its dispatch has
/// ended, so registry calls from other threads wait while a callback runs. A callback that is
/// replaced or removed is released after the lock is given up. Nothing here throws except
/// std::bad_alloc from the map.
class KVNET_API KovaCallbackContainer {
public:
    /// The map of registered callbacks, id to callback.
    using NotificationCallbackMap = std::map<int, KovaSmartPointer<KovaNotificationCallback>>;

    /// An empty registry whose first new id is 0.
    KovaCallbackContainer();
    /// Releases every registered callback.
    virtual ~KovaCallbackContainer();

    /// Hands out 0, 1, 2, ...; after 2147483647 comes -2147483648. The map is not consulted.
    int getNewId();
    /// Stores the callback under its own getId(), replacing (and releasing) any other callback
    /// stored there; the registry takes a reference. A null pointer is ignored.
    void add(KovaSmartPointer<KovaNotificationCallback> spCallback);
    /// A new reference to the callback stored under nId, or null.
    KovaSmartPointer<KovaNotificationCallback> lookup(int nId);
    /// Drops (and releases) the callback stored under nId; an unknown id is ignored.
    void remove(int nId);
    /// The registry's lock, for holding it across several calls (with a KovaCriticalSection).
    KovaSupport::KovaCriticalSectionObject& mutex() { return m_lock; }

protected:
    /// The registry's recursive lock; taken by every operation.
    KovaSupport::KovaCriticalSectionObject m_lock;
    /// The registered callbacks, one reference each.
    NotificationCallbackMap m_callbackMap;
    /// The next id getNewId() hands out.
    int m_nIdCounter;

private:
    KovaCallbackContainer(const KovaCallbackContainer&);
    KovaCallbackContainer& operator=(const KovaCallbackContainer&);
};

} // namespace KovaNet
