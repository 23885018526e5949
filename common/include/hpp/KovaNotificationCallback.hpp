/// @file
/// The base of an application's callback for cross-process notifications: registered under an
/// int id in a callback registry, it reads the content of each notification that arrives for
/// that id and then sets its own event, so that a waiting thread learns of it.
#pragma once

#include "KovaConnection.hpp"
#include "KovaEvent.hpp"
#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

/// The base of an application's notification callback; derive and implement doCallback().
///
/// Construct it with an id from the sink's KovaCallbackContainer::getNewId() and add it to that
/// registry, which keeps a reference while it is registered. The sink calls callback() on its
/// own thread, with the registry's lock held, for every notification that arrives under the
/// id. The inherited event (KovaSupport::KovaEvent) is set after each successful callback;
/// another thread may wait on it. Reference counted; not copyable.
class KVNET_API KovaNotificationCallback : public KovaSupport::KovaEvent,
                                           public KovaSupport::KovaObjectBase {
public:
    /// A callback for the id nId.
    explicit KovaNotificationCallback(int nId);
    /// Destroyed by the last release.
    ~KovaNotificationCallback() override;

    /// The id the callback is registered under.
    int getId() const { return m_nId; }

    /// Runs doCallback and then sets the event; when doCallback throws, the event stays as it
    /// was and the exception goes to the caller.
    virtual void callback(KovaSmartPointer<KovaConnection>& spConnection);

protected:
    /// Reads the notification's content from the connection, which stands just after the
    /// callback handle. The connection stays open; its owner releases it. May throw (for
    /// example KovaSupport::KovaException from a typed read of a short message); the sink
    /// logs the failure and goes on with the next message.
    virtual void doCallback(KovaSmartPointer<KovaConnection>& spConnection) = 0;

    /// The id given at construction.
    int m_nId;

private:
    KovaNotificationCallback();
    KovaNotificationCallback(const KovaNotificationCallback&);
    KovaNotificationCallback& operator=(const KovaNotificationCallback&);
};

} // namespace KovaNet
