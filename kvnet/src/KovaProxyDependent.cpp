#include "KovaProxyDependent.hpp"

#include "KovaPipeConnection.hpp"
#include "KovaSSLSocketConnection.hpp"
#include "KovaSocketConnection.hpp"
#include "KovaUDPSocketConnection.hpp"

#include <cstdlib>
#include <stdexcept>

namespace KovaNet {

using KovaSupport::KovaNotification;

namespace {

// Host before the first ':', port after it; without one, the whole text is both.
void splitHostPort(const KovaString& sText, KovaCallbackAddress& address) {
    KovaString::size_type nColon = sText.find(':');
    KovaString sPort;
    if (nColon == KovaString::npos) {
        address.m_sHost = sText;
        sPort = sText;
    } else {
        address.m_sHost = sText.substr(0, nColon);
        sPort = sText.substr(nColon + 1);
    }
    address.m_nPort = static_cast<int>(std::strtol(sPort.c_str(), nullptr, 10));
}

bool startsWith(const KovaString& sText, const char* pszPrefix, KovaString::size_type nLen) {
    return sText.compare(0, nLen, pszPrefix) == 0;
}

} // namespace

KovaProxyDependent::KovaProxyDependent(const KovaString& sRemoteName, long hDependent)
    : KovaSupport::KovaDependent(), KovaSupport::KovaObjectBase(), m_sRemoteName(sRemoteName),
      m_hDependent(hDependent) {}

KovaProxyDependent::~KovaProxyDependent() = default;

void KovaProxyDependent::addContent(KovaConnection& client, const KovaNotification& notification) {
    client.transfer(static_cast<long>(notification.getId()));
}

KovaCallbackAddress KovaProxyDependent::parseCallbackAddress(const KovaString& sAddress) {
    KovaCallbackAddress address;
    // The separator after the type is skipped unchecked, so the rest starts one past the type.
    KovaString::size_type nRest = 0;
    if (startsWith(sAddress, "udp", 3)) {
        address.m_nType = KovaCallbackAddress::TypeUdp;
        nRest = 4;
    } else if (startsWith(sAddress, "pipe", 4)) {
        address.m_nType = KovaCallbackAddress::TypePipe;
        nRest = 5;
    } else if (startsWith(sAddress, "socket", 6)) {
        address.m_nType = KovaCallbackAddress::TypeSocket;
        nRest = 7;
    } else if (startsWith(sAddress, "ssl", 3)) {
        address.m_nType = KovaCallbackAddress::TypeSsl;
        nRest = 4;
    } else {
        return address;
    }
    if (sAddress.size() < nRest) {
        address.m_bTooShort = true;
        return address;
    }
    KovaString sRest = sAddress.substr(nRest);
    if (address.m_nType == KovaCallbackAddress::TypePipe) {
        address.m_sPipeName = sRest;
    } else {
        splitHostPort(sRest, address);
    }
    return address;
}

void KovaProxyDependent::remoteNotify(const KovaNotification& notification) {
    KovaCallbackAddress address = parseCallbackAddress(m_sRemoteName);
    if (address.m_bTooShort) {
        throw std::out_of_range("KovaProxyDependent::remoteNotify: address too short: " +
                                m_sRemoteName);
    }
    // Each connection is local: leaving this function, normally or by an exception, closes it.
    switch (address.m_nType) {
    case KovaCallbackAddress::TypeUdp: {
        KovaUDPSocketConnection connection(address.m_sHost, address.m_nPort, false);
        connection.transfer(m_hDependent);
        addContent(connection, notification);
        // A datagram that cannot be sent is logged by the connection; there is no one to tell.
        (void)connection.transmit();
        break;
    }
    case KovaCallbackAddress::TypePipe: {
        KovaPipeConnection connection(address.m_sPipeName);
        connection.transfer(m_hDependent);
        addContent(connection, notification);
        break;
    }
    case KovaCallbackAddress::TypeSocket: {
        KovaSocketConnection connection(address.m_sHost, address.m_nPort, true, false);
        connection.transfer(m_hDependent);
        addContent(connection, notification);
        break;
    }
    case KovaCallbackAddress::TypeSsl: {
        KovaSSLSocketConnection connection(address.m_sHost, address.m_nPort, true);
        connection.transfer(m_hDependent);
        addContent(connection, notification);
        break;
    }
    case KovaCallbackAddress::TypeNone:
        break;
    }
}

} // namespace KovaNet
