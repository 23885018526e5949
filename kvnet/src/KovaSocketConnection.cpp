#include "KovaSocketConnection.hpp"

#include "AcceptedConnection.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaStringUtilities.hpp"
#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"
#include "platform/StreamIO.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

constexpr std::size_t kNameBufferSize = 8192;

// Every typed value is its own small write, and peers answer requests: with Nagle's
// algorithm each second write of a request waits for the peer's delayed acknowledgement.
void disableNagle(int nSocket) {
    detail::setNoDelay(nSocket);
}

} // namespace

// Stores the target without touching the network; the connect waits for the first establishImpl.
KovaSocketConnection::KovaSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw,
                                           bool bIdentify)
    : KovaConnection(true, bRaw, sRemoteName), m_pClient(nullptr), m_nPort(nPort),
      m_bIdentify(bIdentify), m_pSourceServer(nullptr), m_nSourcePort(0) {}

KovaSocketConnection::KovaSocketConnection(int client, const KovaString& sRemoteName,
                                           KovaServerSocket* pServer, bool bClientConnection)
    : KovaConnection(bClientConnection, sRemoteName), m_pClient(nullptr), m_nPort(0),
      m_bIdentify(false), m_pSourceServer(pServer), m_nSourcePort(detail::sourcePortOf(pServer)) {
    m_pClient = new int(client);
    m_bConnected = true;
    if (client >= 0) {
        disableNagle(client);
    }
}

KovaSocketConnection::~KovaSocketConnection() {
    KovaSocketConnection::disconnect();
}

void KovaSocketConnection::closeSocket() {
    if (m_pClient) {
        detail::closeDescriptor(*m_pClient);
        delete m_pClient;
        m_pClient = nullptr;
    }
}

void KovaSocketConnection::disconnect() {
    closeSocket();
    cleanup();
}

void* KovaSocketConnection::getSocket() {
    // Points at the int that holds the descriptor. The connection still owns it, so the pointer is
    // invalid once closeSocket has run; it is null when there is no socket.
    return m_pClient;
}

int KovaSocketConnection::establishImpl(KovaString& sExceptionMessage) {
    if (m_bConnected || m_pClient) {
        return 0;
    }
    try {
        detail::Descriptor socket;
        int nOpenError = detail::openSocket(AF_INET, SOCK_STREAM, socket);
        if (nOpenError != 0) {
            throw KovaException("KovaSocketConnection::establish: socket creation failed.",
                                nOpenError);
        }
        m_pClient = new int(socket.get());
        // The connection's own cell owns it from here on (closeSocket closes it).
        const int nSocket = socket.release();

        char buffer[kNameBufferSize];
        KovaSupport::KovaStringToChar(m_sRemoteName, buffer, sizeof buffer);
        bool bHostName = false;
        for (const char* p = buffer; *p; ++p) {
            if (std::isalpha(static_cast<unsigned char>(*p))) {
                bHostName = true;
                break;
            }
        }

        in_addr_t address = 0;
        detail::ResolvedHost host;
        bool bFound = false;
        int nLookupError = 0;
        if (bHostName) {
            // A name that does not resolve fails also without identification: connecting to
            // 0.0.0.0 instead would reach whatever listens on this host.
            if (!detail::resolveHostName(buffer, host, nLookupError)) {
                throw KovaException("KovaSocketConnection::establish: could not find host.",
                                    nLookupError);
            }
            address = host.addresses.front();
            bFound = true;
        } else {
            address = ::inet_addr(buffer);
            if (m_bIdentify) {
                KOVA_LOG(7) << "KovaSocketConnection::establish: using "
                            << "gethostbyaddr." << endrecord;
                if (!detail::resolveHostAddress(address, host, nLookupError)) {
                    throw KovaException("KovaSocketConnection::establish: could not find host.",
                                        nLookupError);
                }
                bFound = true;
            }
        }
        if (bFound) {
            KOVA_LOG(7) << "KovaSocketConnection::establish: connecting"
                        << " to: " << host.sOfficialName << ":" << m_nPort << endrecord;
        }

        sockaddr_in peer;
        std::memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(m_nPort));
        peer.sin_addr.s_addr = address;
        int nError = detail::connectWithin(nSocket, peer, m_nConnectTimeoutMs);
        if (nError != 0) {
            throw KovaException("KovaSocketConnection::establish: connection request failed.",
                                nError);
        }

        disableNagle(nSocket);
        connectToService();
        m_bConnected = true;
        initialize();
        return 0;
    } catch (const KovaException& e) {
        closeSocket();
        sExceptionMessage = e.getText();
        return e.getCode();
    }
}

// Connects on first use. Returns 0 with *error set when there is no connection, -1 when sending
// fails, and otherwise the full length; a partial count is not reported.
long KovaSocketConnection::transfer(const char* buf, long bufLen, long* error) {
    KovaString sMessage;
    *error = establishImpl(sMessage);
    if (*error != 0) {
        return 0;
    }
    if (!m_pClient) {
        *error = ENOTCONN;
        return 0;
    }
    int nError = detail::sendAll(*m_pClient, buf, bufLen);
    if (nError != 0) {
        *error = nError;
        return -1;
    }
    // A negative length is reported as 0 bytes sent, so it cannot be mistaken for the -1 of a
    // failed send.
    return bufLen > 0 ? bufLen : 0;
}

long KovaSocketConnection::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    KovaString sMessage;
    *error = establishImpl(sMessage);
    if (*error != 0) {
        return 0;
    }
    if (!m_pClient) {
        *error = ENOTCONN;
        return 0;
    }
    // A request for nothing returns 0 with *error at 0, but the connection has been established by
    // then.
    if (toRead <= 0) {
        return 0;
    }
    return detail::receiveBytes(*m_pClient, bufPtr, toRead, error, bWaitForAll);
}

// nSize is passed by reference and set to 0 when there is no socket, so the caller does not read
// bytes that were not delivered.
bool KovaSocketConnection::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    KovaString sMessage;
    nErrorCode = establishImpl(sMessage);
    if (nErrorCode != 0) {
        return false;
    }
    if (!m_pClient) {
        nErrorCode = ENOTCONN;
        nSize = 0;
        return false;
    }
    return detail::peekBytes(*m_pClient, pBuffer, nSize, nErrorCode);
}

KovaString KovaSocketConnection::getServerName() {
    if (m_pClient) {
        sockaddr_in local;
        if (detail::localAddress(*m_pClient, local) == 0) {
            m_sServerName = detail::dottedAddress(local.sin_addr.s_addr);
        }
    }
    return m_sServerName;
}

KovaString KovaSocketConnection::getPortName() {
    // Room for any 32-bit int: "-2147483648" takes 11 characters and the terminator.
    char buffer[16];
    // The server pointer is tested but not followed, so this does not need the server to be alive.
    // Connections made without a server report "0".
    std::snprintf(buffer, sizeof buffer, "%d", m_pSourceServer ? m_nSourcePort : 0);
    m_sPortName = buffer;
    return m_sPortName;
}

} // namespace KovaNet
