// The base of an application's callback for cross-process notifications: registered under an
// int id in a callback registry, it reads the content of each notification that arrives for
// that id and then sets its own event, so that a waiting thread learns of it.
#pragma once

#include "KovaConnection.hpp"
#include "KovaEvent.hpp"
#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

class KVNET_API KovaNotificationCallback : public KovaSupport::KovaEvent,
                                           public KovaSupport::KovaObjectBase {
public:
    explicit KovaNotificationCallback(int nId);
    ~KovaNotificationCallback() override;

    int getId() const { return m_nId; }

    // Runs doCallback and then sets the event; when doCallback throws, the event stays as it
    // was and the exception goes to the caller.
    virtual void callback(KovaSmartPointer<KovaConnection>& spConnection);

protected:
    // Reads the notification's content from the connection, which stands just after the
    // callback handle. The connection stays open; its owner releases it.
    virtual void doCallback(KovaSmartPointer<KovaConnection>& spConnection) = 0;

    int m_nId;

private:
    KovaNotificationCallback();
    KovaNotificationCallback(const KovaNotificationCallback&);
    KovaNotificationCallback& operator=(const KovaNotificationCallback&);
};

} // namespace KovaNet
