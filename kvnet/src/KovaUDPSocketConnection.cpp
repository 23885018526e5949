#include "KovaUDPSocketConnection.hpp"

#include "KovaLogging.hpp"
#include "KovaStringUtilities.hpp"
#include "platform/Io.hpp"
#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace KovaNet {

using KovaSupport::endrecord;

namespace {

// Longest destination text looked at; anything beyond is cut off.
constexpr std::size_t kHostTextSize = 8192;

bool hasLetter(const char* psz) {
    for (; *psz; ++psz) {
        if (std::isalpha(static_cast<unsigned char>(*psz))) {
            return true;
        }
    }
    return false;
}

} // namespace

KovaUDPSocketConnection::KovaUDPSocketConnection(const KovaString& sRemoteName, int nPort,
                                                 bool bIdentify)
    : KovaBufferConnection(), m_nPort(nPort), m_bIdentify(bIdentify) {
    m_sRemoteName = sRemoteName;
}

KovaUDPSocketConnection::~KovaUDPSocketConnection() = default;

bool KovaUDPSocketConnection::resolveDestination(const KovaString& sHost, uint32_t& nAddress,
                                                 KovaString& sReason) {
    char szHost[kHostTextSize];
    KovaSupport::KovaStringToChar(sHost, szHost, sizeof szHost);
    if (!hasLetter(szHost)) {
        // inet_addr would turn a malformed text into 255.255.255.255 and broadcast it; only a
        // text that really is an address (255.255.255.255 written out included) is taken.
        in_addr address{};
        if (::inet_aton(szHost, &address) == 0) {
            sReason = "invalid address";
            return false;
        }
        nAddress = address.s_addr;
        return true;
    }
    detail::ResolvedHost host;
    int nError = 0;
    if (!detail::resolveHostName(szHost, host, nError) || host.addresses.empty()) {
        sReason = "unable to resolve host name";
        return false;
    }
    nAddress = host.addresses.front();
    return true;
}

bool KovaUDPSocketConnection::transmit() {
    m_nTransmitError = 0;
    if (size() < 0) {
        // Nothing was ever written: there is no datagram, not even an empty one.
        KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: failed to send data (rc:" << EINVAL
                    << ") to " << m_sRemoteName << endrecord;
        return false;
    }

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(m_nPort & 0xFFFF));
    uint32_t nAddress = 0;
    KovaString sReason;
    if (!resolveDestination(m_sRemoteName, nAddress, sReason)) {
        KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: " << sReason << " " << m_sRemoteName
                    << endrecord;
        return false;
    }
    destination.sin_addr.s_addr = nAddress;
    if (!m_bBroadcast && (IN_MULTICAST(ntohl(nAddress)) || nAddress == INADDR_BROADCAST)) {
        m_nTransmitError = EACCES;
        KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: refusing the broadcast or multicast "
                    << "destination " << m_sRemoteName << endrecord;
        return false;
    }

    detail::Descriptor socket;
    int nError = detail::openSocket(AF_INET, SOCK_DGRAM, socket);
    if (nError != 0) {
        KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: failed to create socket. (rc=" << nError
                    << ")" << endrecord;
        m_nTransmitError = nError;
        return false;
    }
    // A broadcast address is a valid destination when it is written out as such. The system
    // refuses one with EACCES until SO_BROADCAST is set, so the option is set only then: other
    // destinations, nearly all of them, save a system call per datagram.
    const std::size_t nSize = static_cast<std::size_t>(size());
    nError = detail::sendDatagram(socket.get(), buf(), nSize, destination).nError;
    if (nError == EACCES && m_bBroadcast) {
        nError = detail::setBroadcast(socket.get());
        if (nError != 0) {
            KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: failed to set UDP options. (rc="
                        << nError << ")" << endrecord;
            m_nTransmitError = nError;
            return false;
        }
        nError = detail::sendDatagram(socket.get(), buf(), nSize, destination).nError;
    }
    if (nError != 0) {
        KOVA_LOG(1) << "KovaUDPSocketConnection::transmit: failed to send data (rc:" << nError
                    << ") to " << m_sRemoteName << endrecord;
        m_nTransmitError = nError;
        return false;
    }
    return true;
}

} // namespace KovaNet
