// Stands, in a notifying process, for one callback registered at a callback sink in another
// process: the sink's callback address and the callback's handle. remoteNotify opens one
// connection of the address's transport per notification and writes the handle and content.
#pragma once

#include "KovaConnection.hpp"
#include "KovaDependent.hpp"
#include "KovaNetExport.hpp"
#include "KovaNotification.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

// A callback address taken apart: "udp:host:port", "pipe:name", "socket:host:port" or
// "ssl:host:port". Nothing is resolved or opened.
struct KovaCallbackAddress {
    enum Type { TypeNone, TypeUdp, TypePipe, TypeSocket, TypeSsl };

    // TypeNone: the address starts with none of the four types and is ignored.
    Type m_nType = TypeNone;
    // The type matched but nothing can follow it ("udp", "pipe", "socket", "ssl" alone).
    bool m_bTooShort = false;
    KovaString m_sHost;
    int m_nPort = 0;
    KovaString m_sPipeName;
};

class KVNET_API KovaProxyDependent : public KovaSupport::KovaDependent,
                                     public KovaSupport::KovaObjectBase {
public:
    // Stores both values as given; the address is parsed on each notification.
    KovaProxyDependent(const KovaString& sRemoteName, long hDependent);
    ~KovaProxyDependent() override;

    const KovaString& getRemoteName() const { return m_sRemoteName; }
    // The handle narrowed to int, as the sink sees it.
    int getDependentHandle() const { return static_cast<int>(m_hDependent); }
    // The handle with all its bits; the proxy registry keys by this value.
    long getFullDependentHandle() const { return m_hDependent; }

    // Writes the notification's content after the handle; the base writes the notification's
    // id as a typed long. Subclasses send their own content instead.
    virtual void addContent(KovaConnection& client,
                            const KovaSupport::KovaNotification& notification);

    // Connects to the callback address, writes the handle and the content, and closes again.
    // Throws the connection's KovaException when it cannot connect or write, std::out_of_range
    // for an address that holds only its type; an address of unknown type does nothing.
    void remoteNotify(const KovaSupport::KovaNotification& notification);

    // Splits an address the way remoteNotify reads it: the type by its leading characters
    // (udp, pipe, socket, ssl, in that order), the separator after it unchecked; host and port
    // at the first ':' of the rest, the port read like strtol (no digits give 0). Without a
    // ':' the whole rest is both host and port text.
    static KovaCallbackAddress parseCallbackAddress(const KovaString& sAddress);

protected:
    KovaString m_sRemoteName;
    long m_hDependent;

private:
    KovaProxyDependent();
    KovaProxyDependent(const KovaProxyDependent&);
    KovaProxyDependent& operator=(const KovaProxyDependent&);
};

} // namespace KovaNet
