#include "KovaServerSocket.hpp"

#include "AcceptedConnection.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaSocketConnection.hpp"
#include "platform/AcceptErrors.hpp"
#include "platform/Resolver.hpp"
#include "platform/ServerCore.hpp"
#include "platform/Socket.hpp"
#include "sink/ServerAccess.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// Pause before retrying a failed accept, so that a lasting failure (no descriptors left,
// no memory) does not spin a core.
constexpr int kAcceptRetryPauseMs = 50;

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
    detail::ServerCore::Lease lease(*m_pCore);
    sockaddr_in local;
    if (lease.socket() < 0 || detail::localAddress(lease.socket(), local) != 0) {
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
    if (m_pCore->listening()) {
        return;
    }
    // Non-blocking so that a client that leaves between poll and accept cannot block the
    // wait; accepted sockets are blocking again (accept4 does not pass the flag on).
    detail::Descriptor socket;
    int nError = detail::openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, socket);
    if (nError != 0) {
        throw KovaException("KovaServerSocket::init: failed to create socket.", nError);
    }
    // Lets the server listen again on its port while connections it closed linger in
    // TIME_WAIT; Linux still refuses a second listener on the same address.
    detail::setReuseAddress(socket.get());

    int nPort = m_nPort.load();
    sockaddr_in local;
    // A malformed address fails as its bind would: it is never the broadcast address.
    nError = detail::makeBindAddress(getBindAddress().c_str(), nPort, local);
    if (nError == 0) {
        nError = detail::bindTo(socket.get(), local);
    }
    if (nError != 0) {
        throw KovaException("KovaServerSocket::init: failed to bind socket.", nError);
    }
    if ((nError = detail::localAddress(socket.get(), local)) != 0) {
        throw KovaException("KovaServerSocket::init: failed to get socket name.", nError);
    }
    if ((nError = detail::listenOn(socket.get(), m_nBacklog)) != 0) {
        throw KovaException("KovaServerSocket::init: failed to listen on bound socket.", nError);
    }
    KOVA_LOG(5) << "KovaServerSocket::init: Using IP Address "
                << detail::dottedAddress(local.sin_addr.s_addr) << " Port: " << (nPort & 0xFFFF)
                << endrecord;
    m_pCore->publish(std::move(socket), "KovaServerSocket::init: failed to create socket.");
}

KovaSmartPointer<KovaConnection> KovaServerSocket::waitForClientImpl(bool bIdentify,
                                                                     KovaString& sExceptionMessage,
                                                                     int& nErrorCode) {
    detail::ServerCore::WaitScope scope(*m_pCore);
    unsigned nCloseCount = 0;
    if (!m_pCore->beginWait([this] { init(); }, nCloseCount, sExceptionMessage, nErrorCode)) {
        return KovaSmartPointer<KovaConnection>();
    }
    detail::ServerCore::Lease lease(*m_pCore, nCloseCount);
    sockaddr_in peer;
    detail::Descriptor client;
    auto logFailure = [](int nError) {
        KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. " << nError
                    << endrecord;
    };
    bool bGot = detail::ServerCore::Outcome::Got ==
                detail::ServerCore::waitLoop(
                    lease, false, kAcceptRetryPauseMs,
                    [this] {
                        KOVA_LOG(5)
                            << "KovaServerSocket::waitForClient: TCP Server on " << m_nPort.load()
                            << " ready, accepting connections..." << endrecord;
                    },
                    [&](int nListener) {
                        std::memset(&peer, 0, sizeof peer);
                        socklen_t nLen = sizeof peer;
                        int nError = detail::acceptConnection(
                            nListener, client, reinterpret_cast<sockaddr*>(&peer), &nLen, false);
                        if (nError == 0) {
                            return detail::ServerCore::Step::Got;
                        }
                        switch (detail::acceptAction(detail::AcceptSite::TcpServer, nError)) {
                        case detail::AcceptAction::Again:
                        case detail::AcceptAction::WaitAgain:
                            // The client went away before it was taken; wait again quietly.
                            return detail::ServerCore::Step::Nothing;
                        case detail::AcceptAction::End:
                            return detail::ServerCore::Step::End;
                        default:
                            logFailure(nError);
                            return detail::ServerCore::Step::Failed;
                        }
                    },
                    [&](int nError) {
                        logFailure(nError);
                        return detail::ServerCore::Step::Failed;
                    });
    if (!bGot || !lease.current()) {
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
    // The connection owns the descriptor once constructed.
    KovaSmartPointer<KovaConnection> spConnection(
        new KovaSocketConnection(client.get(), sRemoteName, this, false));
    client.release();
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

int detail::sourcePortOf(const KovaServerSocket* pServer) {
    return pServer ? pServer->getPort() : 0;
}

// Lets code outside the class, such as the UDP server, reach the private core.
int detail::ServerAccess::listener(KovaServerSocket& server) {
    return server.m_pCore->listener();
}

detail::ServerCore& detail::ServerAccess::core(KovaServerSocket& server) {
    return *server.m_pCore;
}

} // namespace KovaNet
