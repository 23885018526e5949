/*
 * Runs a listening TCP server and hands out accepted clients as KovaSocketConnection objects. A
 * wait has the core call init when needed, takes a lease on the listener and loops until a client
 * arrives or the wait ends. init, setPort and close share the core's set-up mutex, so binding,
 * changing the port and detaching cannot overlap. The core holds the descriptor, and waits borrow
 * it through a lease, so close can run while another thread is still waiting.
 */
#include "KovaServerSocket.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaSocketConnection.hpp"
#include "platform/Resolver.hpp"
#include "platform/ServerCore.hpp"
#include "platform/SocketOps.hpp"
#include "sink/ServerAccess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// Pause before retrying a failed accept, so that a lasting failure (no descriptors left,
// no memory) does not spin a core.
constexpr int kAcceptRetryPauseMs = 50;

// Errors that end the wait without a log line or a retry. EAGAIN is not listed because the accept
// step handles it first, as a reason to go on waiting.
bool isQuietAcceptError(int nError) {
    return nError == EINTR || nError == EBADF || nError == ENONET || nError == ENOTSOCK ||
           nError == EHOSTDOWN;
}

} // namespace

KovaServerSocket::KovaServerSocket(int nPort, int nBacklog, const KovaString& sBindAddress)
    : m_nPort(nPort), m_nBacklog(nBacklog), m_sBindAddress(sBindAddress), m_pSocketImpl(nullptr),
      m_bInitialized(false), m_pCore(new detail::ServerCore(m_pSocketImpl, m_bInitialized)) {}

KovaServerSocket::~KovaServerSocket() {
    KovaServerSocket::close();
    // A wait that close() woke may still be on its way out of the server.
    m_pCore->waitForWaiters();
    // Deleted last, because a wait on its way out still uses its scope and lease on the core.
    delete m_pCore;
}

// Gives the configured port, not the one the system chose: with port 0 this stays 0, while
// getBoundPort asks the socket for the real number.
int KovaServerSocket::getPort() const {
    return m_nPort.load();
}

const KovaString& KovaServerSocket::getBindAddress() const {
    return m_sBindAddress;
}

void KovaServerSocket::setPort(int nPort) {
    // The same mutex as in init, so the port cannot change between init's check and its bind. Once
    // the server listens, a new port is silently ignored.
    std::lock_guard<std::mutex> setUp(m_pCore->setUpMutex());
    if (!m_pCore->listening()) {
        m_nPort.store(nPort);
    }
}

int KovaServerSocket::getBoundPort() const {
    // The lease keeps the descriptor from being closed, and its number reused, during the query.
    // The result is 0 when there is no listener or the query fails.
    detail::ServerCore::Lease lease(*m_pCore);
    if (lease.socket() < 0) {
        return 0;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t nLen = sizeof local;
    if (::getsockname(lease.socket(), reinterpret_cast<sockaddr*>(&local), &nLen) == -1) {
        return 0;
    }
    return ntohs(local.sin_port);
}

void KovaServerSocket::waitForInit() {
    m_pCore->waitForInit();
}

void KovaServerSocket::init() {
    if (m_pCore->listening()) {
        return;
    }
    std::lock_guard<std::mutex> setUp(m_pCore->setUpMutex());
    // Checked again under the lock: another thread may have finished the set-up while this one
    // waited for the mutex. The first check merely spares a running server the lock.
    if (m_pCore->listening()) {
        return;
    }
    // Non-blocking so that a client that leaves between poll and accept cannot block the
    // wait; accepted sockets are blocking again (accept4 does not pass the flag on).
    int nSocket = detail::openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK).release();
    if (nSocket == -1) {
        throw KovaException("KovaServerSocket::init: failed to create socket.", errno);
    }
    try {
        // Lets the server listen again on its port while connections it closed linger in
        // TIME_WAIT; Linux still refuses a second listener on the same address.
        int nOn = 1;
        ::setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);

        sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        socklen_t nLen = sizeof local;
        local.sin_family = AF_INET;
        const KovaString& sBindAddress = getBindAddress();
        local.sin_addr.s_addr =
            sBindAddress == "*" ? htonl(INADDR_ANY) : ::inet_addr(sBindAddress.c_str());
        int nPort = m_nPort.load();
        // The cast keeps the low 16 bits, so 70000 binds port 4464 (70000 - 65536); the log line
        // below masks with 0xFFFF to show the same number.
        local.sin_port = htons(static_cast<uint16_t>(nPort));
        if (::bind(nSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == -1) {
            throw KovaException("KovaServerSocket::init: failed to bind socket.", errno);
        }
        if (::getsockname(nSocket, reinterpret_cast<sockaddr*>(&local), &nLen) == -1) {
            throw KovaException("KovaServerSocket::init: failed to get socket name.", errno);
        }
        if (::listen(nSocket, m_nBacklog) == -1) {
            throw KovaException("KovaServerSocket::init: failed to listen on bound socket.", errno);
        }
        KOVA_LOG(5) << "KovaServerSocket::init: Using IP Address "
                    << detail::dottedAddress(local.sin_addr.s_addr) << " Port: " << (nPort & 0xFFFF)
                    << endrecord;
    } catch (const KovaException&) {
        ::close(nSocket);
        // The exception took its code from errno before the socket was closed, so the close cannot
        // change what the caller sees.
        throw;
    }
    // Published after listen has succeeded, so no wait gets hold of a socket that cannot accept
    // yet.
    m_pCore->publish(nSocket, "KovaServerSocket::init: failed to create socket.");
}

KovaSmartPointer<KovaConnection> KovaServerSocket::waitForClientImpl(bool bIdentify,
                                                                     KovaString& sExceptionMessage,
                                                                     int& nErrorCode) {
    // Declared before the lease and therefore destroyed after it: the lease lets go of the
    // listener while this scope is still open.
    detail::ServerCore::WaitScope scope(*m_pCore);
    unsigned nCloseCount = 0;
    // The first wait brings the server up through init. If that fails, the caller gets an empty
    // pointer, with the message and code passed in for beginWait to fill.
    if (!m_pCore->beginWait([this] { init(); }, nCloseCount, sExceptionMessage, nErrorCode)) {
        return KovaSmartPointer<KovaConnection>();
    }
    detail::ServerCore::Lease lease(*m_pCore, nCloseCount);
    sockaddr_in peer;
    int nClient = -1;
    auto logFailure = [](int nError) {
        KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. " << nError
                    << endrecord;
    };
    // With false the loop polls before it accepts; the UDP server passes true to try its receive
    // first.
    bool bGot = detail::ServerCore::waitLoop(
        lease, false, kAcceptRetryPauseMs,
        [this] {
            KOVA_LOG(5) << "KovaServerSocket::waitForClient: TCP Server on " << m_nPort.load()
                        << " ready, accepting connections..." << endrecord;
        },
        [&](int nListener) {
            std::memset(&peer, 0, sizeof peer);
            socklen_t nLen = sizeof peer;
            nClient =
                detail::acceptClient(nListener, reinterpret_cast<sockaddr*>(&peer), &nLen, false);
            if (nClient >= 0) {
                return detail::ServerCore::Step::Got;
            }
            int nError = errno;
            if (nError == EAGAIN || nError == EWOULDBLOCK) {
                // The client went away before it was taken; wait again quietly.
                return detail::ServerCore::Step::Nothing;
            }
            if (isQuietAcceptError(nError)) {
                return detail::ServerCore::Step::End;
            }
            // Other errors, such as EMFILE, are logged and tried again after the pause instead of
            // ending the wait.
            logFailure(nError);
            return detail::ServerCore::Step::Failed;
        },
        logFailure);
    if (!bGot) {
        return KovaSmartPointer<KovaConnection>();
    }
    // A close that ran during the accept makes the lease stale. No connection object owns the new
    // descriptor yet, so it has to be closed here or it would leak.
    if (!lease.current()) {
        ::close(nClient);
        return KovaSmartPointer<KovaConnection>();
    }

    KovaString sRemoteName;
    if (bIdentify) {
        detail::ResolvedHost host;
        int nLookupError = 0;
        // A failed lookup does not refuse the client: the connection is still handed out, with an
        // empty remote name.
        if (detail::resolveHostAddress(peer.sin_addr.s_addr, host, nLookupError)) {
            KOVA_LOG(5) << "KovaServerSocket::waitForClient () Server connected to "
                        << host.sOfficialName << ":" << static_cast<int>(ntohs(peer.sin_port))
                        << endrecord;
            sRemoteName = host.sOfficialName;
        }
    }
    // The connection takes over nClient and closes it later. It also reads this server's port in
    // its constructor.
    KovaSmartPointer<KovaConnection> spConnection(
        new KovaSocketConnection(nClient, sRemoteName, this, false));
    spConnection->setLocalAccess(peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
    return spConnection;
}

void KovaServerSocket::close() {
    // Detaching wakes a blocked wait through the cell's eventfd, whatever the port or bind
    // address; the descriptors close once that wait lets go of them.
    int nPort = m_nPort.load();
    // Taking the set-up lock makes close wait for a running init, so the socket that init
    // publishes is detached as well.
    std::lock_guard<std::mutex> setUp(m_pCore->setUpMutex());
    if (m_pCore->detach()) {
        KOVA_LOG(9) << "KovaServerSocket::close: closing socket " << nPort << endrecord;
    }
}

// Lets code outside the class, such as the UDP server, reach the private core.
int detail::ServerAccess::listener(KovaServerSocket& server) {
    return server.m_pCore->listener();
}

detail::ServerCore& detail::ServerAccess::core(KovaServerSocket& server) {
    return *server.m_pCore;
}

} // namespace KovaNet
