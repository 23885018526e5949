#include "KovaServerSocket.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaResolver.hpp"
#include "KovaSocketConnection.hpp"
#include "detail/ServerAccess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// Pause before retrying a failed accept, so that a lasting failure (no descriptors left,
// no memory) does not spin a core.
constexpr int kAcceptRetryPauseMs = 50;

bool isQuietAcceptError(int nError) {
    return nError == EINTR || nError == EBADF || nError == ENONET || nError == ENOTSOCK ||
           nError == EHOSTDOWN;
}

} // namespace

struct KovaServerSocket::SocketCell {
    int nSocket;
    // An eventfd that becomes readable when close() detaches the cell.
    int nWake;
    // Leases held; the descriptors close when the cell is detached and this reaches 0.
    int nUsers;
    bool bDetached;
};

// ---- SocketLease ---------------------------------------------------------------------------

KovaServerSocket::SocketLease::SocketLease(KovaServerSocket& server)
    : m_server(server), m_pCell(nullptr) {
    std::lock_guard<std::mutex> lock(server.m_mutex);
    m_pCell = server.m_pSocketImpl.load();
    if (m_pCell) {
        ++m_pCell->nUsers;
    }
}

KovaServerSocket::SocketLease::SocketLease(KovaServerSocket& server, unsigned nCloseCount)
    : m_server(server), m_pCell(nullptr) {
    std::lock_guard<std::mutex> lock(server.m_mutex);
    KovaServerSocket::SocketCell* pCell = server.m_pSocketImpl.load();
    if (!pCell) {
        return;
    }
    if (server.m_nCloseCount.load() != nCloseCount) {
        // close() ran while this wait was starting (perhaps before init() had opened the
        // socket): the wait must end, and the socket opened for it must not stay behind.
        server.detachLocked();
        return;
    }
    ++pCell->nUsers;
    m_pCell = pCell;
}

KovaServerSocket::SocketLease::~SocketLease() {
    if (m_pCell) {
        m_server.releaseCell(m_pCell);
    }
}

int KovaServerSocket::SocketLease::socket() const {
    return m_pCell ? m_pCell->nSocket : -1;
}

bool KovaServerSocket::SocketLease::current() const {
    // The cell cannot be freed (nor its address reused) while it is leased.
    return m_pCell && m_server.m_pSocketImpl.load() == m_pCell;
}

void KovaServerSocket::releaseCell(SocketCell* pCell) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--pCell->nUsers == 0 && pCell->bDetached) {
        ::close(pCell->nSocket);
        ::close(pCell->nWake);
        delete pCell;
    }
}

// ---- KovaServerSocket -----------------------------------------------------------------------

KovaServerSocket::KovaServerSocket(int nPort, int nBacklog, const KovaString& sBindAddress)
    : m_nPort(nPort), m_nBacklog(nBacklog), m_sBindAddress(sBindAddress), m_pSocketImpl(nullptr),
      m_bInitialized(false), m_nCloseCount(0) {}

KovaServerSocket::~KovaServerSocket() {
    KovaServerSocket::close();
}

int KovaServerSocket::getPort() const {
    return m_nPort.load();
}

const KovaString& KovaServerSocket::getBindAddress() const {
    return m_sBindAddress;
}

void KovaServerSocket::setPort(int nPort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pSocketImpl.load()) {
        m_nPort.store(nPort);
    }
}

int KovaServerSocket::getBoundPort() const {
    SocketLease lease(const_cast<KovaServerSocket&>(*this));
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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_initCondition.wait(lock, [this] { return m_bInitialized.load(); });
}

unsigned KovaServerSocket::beginWait() const {
    return m_nCloseCount.load();
}

void KovaServerSocket::publishSocket(int nSocket) {
    int nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nWake == -1) {
        int nError = errno;
        ::close(nSocket);
        throw KovaException("KovaServerSocket::init: failed to create socket.", nError);
    }
    // Callers hold m_setUpMutex and found no socket, so none can have appeared meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSocketImpl.store(new SocketCell{nSocket, nWake, 0, false});
    m_bInitialized.store(true);
    m_initCondition.notify_all();
}

bool KovaServerSocket::detachSocket() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCloseCount.fetch_add(1);
    return detachLocked();
}

bool KovaServerSocket::detachLocked() {
    SocketCell* pCell = m_pSocketImpl.load();
    if (!pCell) {
        return false;
    }
    m_pSocketImpl.store(nullptr);
    m_bInitialized.store(false);
    pCell->bDetached = true;
    if (pCell->nUsers == 0) {
        ::close(pCell->nSocket);
        ::close(pCell->nWake);
        delete pCell;
    } else {
        uint64_t nOne = 1;
        ssize_t n = ::write(pCell->nWake, &nOne, sizeof nOne);
        (void)n; // an eventfd counter that is already set stays readable
    }
    return true;
}

KovaServerSocket::WaitResult KovaServerSocket::waitReadable(const SocketLease& lease,
                                                            int nTimeoutMs) const {
    if (!lease.m_pCell) {
        return Woken;
    }
    pollfd fds[2] = {{lease.m_pCell->nSocket, POLLIN, 0}, {lease.m_pCell->nWake, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, nTimeoutMs);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return Failed;
        }
        if (n == 0) {
            return TimedOut;
        }
        if (fds[1].revents != 0) {
            return Woken;
        }
        return Readable;
    }
}

bool KovaServerSocket::pauseUnlessWoken(const SocketLease& lease, int nMillis) const {
    if (!lease.m_pCell) {
        return true;
    }
    pollfd pfd = {lease.m_pCell->nWake, POLLIN, 0};
    int n;
    do {
        n = ::poll(&pfd, 1, nMillis);
    } while (n == -1 && errno == EINTR);
    return n > 0;
}

void KovaServerSocket::init() {
    if (m_pSocketImpl.load()) {
        return;
    }
    std::lock_guard<std::mutex> setUp(m_setUpMutex);
    if (m_pSocketImpl.load()) {
        return;
    }
    // Non-blocking so that a client that leaves between poll and accept cannot block the
    // wait; accepted sockets are blocking again (accept4 does not pass the flag on).
    int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        throw;
    }
    publishSocket(nSocket);
}

bool KovaServerSocket::setUpForWait(unsigned& nCloseCount, KovaString& sExceptionMessage,
                                    int& nErrorCode) {
    nCloseCount = beginWait();
    try {
        init();
    } catch (const KovaException& e) {
        sExceptionMessage = e.getText();
        nErrorCode = e.getCode();
        return false;
    }
    return true;
}

KovaSmartPointer<KovaConnection> KovaServerSocket::waitForClientImpl(bool bIdentify,
                                                                     KovaString& sExceptionMessage,
                                                                     int& nErrorCode) {
    unsigned nCloseCount = 0;
    if (!setUpForWait(nCloseCount, sExceptionMessage, nErrorCode)) {
        return KovaSmartPointer<KovaConnection>();
    }
    SocketLease lease(*this, nCloseCount);
    bool bAnnounce = true;
    for (;;) {
        if (!lease.current()) {
            return KovaSmartPointer<KovaConnection>();
        }
        if (bAnnounce) {
            KOVA_LOG(5) << "KovaServerSocket::waitForClient: TCP Server on " << m_nPort.load()
                        << " ready, accepting connections..." << endrecord;
        }
        bAnnounce = true;
        WaitResult result = waitReadable(lease, -1);
        if (result == Woken) {
            return KovaSmartPointer<KovaConnection>();
        }
        if (result == Failed) {
            int nError = errno;
            KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. " << nError
                        << endrecord;
            if (pauseUnlessWoken(lease, kAcceptRetryPauseMs)) {
                return KovaSmartPointer<KovaConnection>();
            }
            continue;
        }

        sockaddr_in peer;
        std::memset(&peer, 0, sizeof peer);
        socklen_t nLen = sizeof peer;
        int nClient =
            ::accept4(lease.socket(), reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_CLOEXEC);
        if (nClient == -1) {
            int nError = errno;
            if (nError == EAGAIN || nError == EWOULDBLOCK) {
                // The client went away before it was taken; wait again quietly.
                bAnnounce = false;
                continue;
            }
            if (isQuietAcceptError(nError)) {
                return KovaSmartPointer<KovaConnection>();
            }
            KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. " << nError
                        << endrecord;
            if (pauseUnlessWoken(lease, kAcceptRetryPauseMs)) {
                return KovaSmartPointer<KovaConnection>();
            }
            continue;
        }
        if (!lease.current()) {
            ::close(nClient);
            return KovaSmartPointer<KovaConnection>();
        }

        KovaString sRemoteName;
        if (bIdentify) {
            detail::ResolvedHost host;
            int nLookupError = 0;
            if (detail::resolveHostAddress(peer.sin_addr.s_addr, host, nLookupError)) {
                KOVA_LOG(5) << "KovaServerSocket::waitForClient () Server connected to "
                            << host.sOfficialName << ":" << static_cast<int>(ntohs(peer.sin_port))
                            << endrecord;
                sRemoteName = host.sOfficialName;
            }
        }
        KovaSmartPointer<KovaConnection> spConnection(
            new KovaSocketConnection(nClient, sRemoteName, this, false));
        spConnection->setLocalAccess(peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
        return spConnection;
    }
}

void KovaServerSocket::close() {
    // Detaching wakes a blocked wait through the cell's eventfd, whatever the port or bind
    // address; the descriptors close once that wait lets go of them.
    int nPort = m_nPort.load();
    std::lock_guard<std::mutex> setUp(m_setUpMutex);
    if (detachSocket()) {
        KOVA_LOG(9) << "KovaServerSocket::close: closing socket " << nPort << endrecord;
    }
}

int detail::ServerAccess::listener(KovaServerSocket& server) {
    std::lock_guard<std::mutex> lock(server.m_mutex);
    KovaServerSocket::SocketCell* pCell = server.m_pSocketImpl.load();
    return pCell ? pCell->nSocket : -1;
}

} // namespace KovaNet
