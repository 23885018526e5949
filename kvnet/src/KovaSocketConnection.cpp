/*
 * Carries bytes over one TCP socket, which is either handed over by a creator or opened on first
 * use. transfer, receive and peekBytes first call establishImpl, which finds the address, connects
 * with or without a time limit and turns a KovaException into a text and a code. m_pClient points
 * to a heap int with the descriptor, and null means there is no socket. closeSocket closes the
 * descriptor and clears the pointer, which disconnect, the destructor and a failed connect rely
 * on.
 */
#include "KovaSocketConnection.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaServerSocket.hpp"
#include "KovaStringUtilities.hpp"
#include "platform/Resolver.hpp"
#include "platform/StreamIO.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

constexpr std::size_t kNameBufferSize = 8192;

// A connect that a signal interrupted goes on in the background; wait for its outcome.
int finishInterruptedConnect(int nSocket) {
    for (;;) {
        pollfd pfd = {nSocket, POLLOUT, 0};
        // No time limit: the wait lasts until the system settles the connect.
        int n = ::poll(&pfd, 1, -1);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        int nError = 0;
        socklen_t nLen = sizeof nError;
        // POLLOUT says that the connect is over, not how it went. SO_ERROR holds the outcome: 0
        // for success, or a code such as ECONNREFUSED.
        if (::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) == -1) {
            return errno;
        }
        return nError;
    }
}

int connectUnbounded(int nSocket, const sockaddr_in& peer) {
    if (::connect(nSocket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        return 0;
    }
    int nError = errno;
    // Calling connect again after EINTR would report EALREADY while the first attempt is still
    // under way, so its outcome is awaited instead.
    return nError == EINTR ? finishInterruptedConnect(nSocket) : nError;
}

// A connect on a socket opened non-blocking, waited for until the time is up; the socket
// blocks again afterwards.
int connectWithin(int nSocket, const sockaddr_in& peer, int nTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    // A fixed end on the steady clock, so neither interrupted polls nor changes to the system time
    // stretch the limit.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int nError = 0;
    if (::connect(nSocket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == -1) {
        nError = errno;
    }
    if (nError == EINPROGRESS || nError == EINTR) {
        // Timeout is the assumed result until poll reports something else; the code from SO_ERROR,
        // 0 included, then overwrites it.
        nError = ETIMEDOUT;
        for (;;) {
            // Worked out afresh on each round: with a limit of 3000 ms and a signal after 1200 ms,
            // the next poll gets 1800 ms. Less than a whole millisecond left rounds down to 0 and
            // ends the wait.
            long nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (nLeft <= 0) {
                break;
            }
            pollfd pfd = {nSocket, POLLOUT, 0};
            int n = ::poll(&pfd, 1, static_cast<int>(nLeft));
            if (n == -1 && errno == EINTR) {
                continue;
            }
            if (n == -1) {
                nError = errno;
                break;
            }
            if (n == 1) {
                socklen_t nLen = sizeof nError;
                if (::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) == -1) {
                    nError = errno;
                }
                break;
            }
        }
    }
    // No other status flag is set on a socket of ours, so clearing them all clears O_NONBLOCK.
    if (nError == 0 && ::fcntl(nSocket, F_SETFL, 0) == -1) {
        nError = errno;
    }
    return nError;
}

// Every typed value is its own small write, and peers answer requests: with Nagle's
// algorithm each second write of a request waits for the peer's delayed acknowledgement.
void disableNagle(int nSocket) {
    int nOn = 1;
    ::setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

} // namespace

// Stores the target without touching the network; the connect waits for the first establishImpl.
KovaSocketConnection::KovaSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw,
                                           bool bIdentify)
    : KovaConnection(true, bRaw, sRemoteName), m_pClient(nullptr), m_nPort(nPort),
      m_bIdentify(bIdentify), m_pSourceServer(nullptr), m_nSourcePort(0) {}

// Takes ownership of a descriptor that is already connected. Setting m_bConnected makes
// establishImpl return at once instead of dialling out. The server's port is copied now, so
// getPortName does not have to call the server later.
KovaSocketConnection::KovaSocketConnection(int client, const KovaString& sRemoteName,
                                           KovaServerSocket* pServer, bool bClientConnection)
    : KovaConnection(bClientConnection, sRemoteName), m_pClient(nullptr), m_nPort(0),
      m_bIdentify(false), m_pSourceServer(pServer),
      m_nSourcePort(pServer ? pServer->getPort() : 0) {
    m_pClient = new int(client);
    m_bConnected = true;
    // A creator may pass -1, as the SSL wrapper does when it has no socket to duplicate.
    if (client >= 0) {
        disableNagle(client);
    }
}

KovaSocketConnection::~KovaSocketConnection() {
    KovaSocketConnection::disconnect();
}

void KovaSocketConnection::closeSocket() {
    if (m_pClient) {
        ::close(*m_pClient);
        delete m_pClient;
        // Clearing the pointer makes a second call do nothing, so disconnect followed by the
        // destructor closes the descriptor once. A second close could hit an unrelated file that
        // got the same number.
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
    // Either sign of an earlier set-up is enough. The result 0 therefore does not prove that a
    // socket exists, which is why the callers test m_pClient afterwards.
    if (m_bConnected || m_pClient) {
        return 0;
    }
    try {
        // A bounded connect needs a non-blocking socket: opened so, it costs no fcntl.
        int nSocket = ::socket(
            AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (m_nConnectTimeoutMs > 0 ? SOCK_NONBLOCK : 0), 0);
        if (nSocket == -1) {
            throw KovaException("KovaSocketConnection::establish: socket creation failed.", errno);
        }
        // Stored before the connect so that the catch block can close it. It also means that a
        // transfer made from connectToService finds m_pClient set and does not begin a second
        // connect.
        m_pClient = new int(nSocket);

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
            // The first address found is the one tried; there is no fallback to the others.
            address = host.addresses.front();
            bFound = true;
        } else {
            address = ::inet_addr(buffer);
            if (m_bIdentify) {
                KOVA_LOG(7) << "KovaSocketConnection::establish: using "
                            << "gethostbyaddr." << endrecord;
                // Here identification is required: an address without a name fails the connect,
                // whereas the server side accepts such a peer with an empty name.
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
        int nError = m_nConnectTimeoutMs > 0 ? connectWithin(nSocket, peer, m_nConnectTimeoutMs)
                                             : connectUnbounded(nSocket, peer);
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
        // After a failed lookup or connect this leaves m_pClient null with m_bConnected still
        // false, so the next call starts again from a new socket.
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

// Gives the local address of the socket as dotted text. Without a socket, or when the query fails,
// the name stored earlier is returned.
KovaString KovaSocketConnection::getServerName() {
    if (m_pClient) {
        sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        socklen_t nLen = sizeof local;
        if (::getsockname(*m_pClient, reinterpret_cast<sockaddr*>(&local), &nLen) == 0) {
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
