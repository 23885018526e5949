#include "KovaUDPServerSocket.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "platform/Resolver.hpp"
#include "platform/ServerCore.hpp"
#include "platform/SocketOps.hpp"
#include "sink/ServerAccess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// No datagram is longer, so a larger configured size would only cost memory.
constexpr uint32_t kLargestDatagram = 65536;
// Asked for so that a burst of datagrams waits in the system instead of being dropped; the
// system cuts it to its own limit.
constexpr int kReceiveQueueBytes = 4 * 1024 * 1024;
// Pause before a failed receive is tried again.
constexpr int kRetryPauseMs = 10;

bool endsTheWait(int nError) {
    switch (nError) {
    case EINTR:
    case EBADF:
    case ENONET:
    case ENOTSOCK:
    case ECONNRESET:
    case EHOSTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace

struct KovaUDPServerSocket::Receiver {
    std::mutex mutex;
    char* pBuffer = nullptr;
    uint32_t nSize = 0;
};

KovaUDPServerSocket::KovaUDPServerSocket(int nPort, const KovaString& sBindAddress,
                                         unsigned int nBufferSize)
    : KovaServerSocket(nPort, 0, sBindAddress), m_nBufferSize(nBufferSize),
      m_pReceiver(new Receiver) {}

KovaUDPServerSocket::~KovaUDPServerSocket() {
    close();
    // A wait that close() woke may still hold the receive buffer.
    detail::ServerAccess::core(*this).waitForWaiters();
    std::free(m_pReceiver->pBuffer);
    delete m_pReceiver;
}

void KovaUDPServerSocket::init() {
    detail::ServerCore& core = detail::ServerAccess::core(*this);
    if (core.listening()) {
        return;
    }
    std::lock_guard<std::mutex> guard(core.setUpMutex());
    if (core.listening()) {
        return;
    }
    // Non-blocking: a wait tries the receive before it polls, and a datagram that another
    // wait took meanwhile must not leave this one blocked in the receive.
    int fd = detail::openSocket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK).release();
    if (fd == -1) {
        int nError = errno;
        throw KovaException("KovaUDPServerSocket::init: failed to create socket.", nError);
    }
    try {
        // Getting less than asked for is no failure.
        int nQueue = kReceiveQueueBytes;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nQueue, sizeof nQueue);

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(getPort() & 0xFFFF));
        const KovaString& sBindAddress = getBindAddress();
        if (sBindAddress == "*") {
            address.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (inet_aton(sBindAddress.c_str(), &address.sin_addr) == 0) {
            // inet_addr would make the broadcast address of a malformed text, and a UDP
            // socket bound there takes the datagrams broadcast on the network.
            throw KovaException("KovaUDPServerSocket::init: failed to bind socket.", EADDRNOTAVAIL);
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
            int nError = errno;
            throw KovaException("KovaUDPServerSocket::init: failed to bind socket.", nError);
        }
        socklen_t nLength = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength) == -1) {
            int nError = errno;
            throw KovaException("KovaUDPServerSocket::init: failed to get socket name.", nError);
        }
        KOVA_LOG(5) << "KovaUDPServerSocket::init: Using IP Address "
                    << detail::dottedAddress(address.sin_addr.s_addr) << " Port: " << getPort()
                    << endrecord;
    } catch (const KovaException&) {
        ::close(fd);
        throw;
    }
    core.publish(fd, "KovaUDPServerSocket::init: failed to create socket.");
}

void KovaUDPServerSocket::close() {
    // Detaching wakes every wait on this socket, whatever its address and port; the socket
    // itself closes once no wait uses it any more. The lock keeps init from binding while a
    // detached socket is still being closed, which would find the port taken.
    detail::ServerCore& core = detail::ServerAccess::core(*this);
    std::lock_guard<std::mutex> guard(core.setUpMutex());
    core.detach();
}

KovaSmartPointer<KovaConnection>
KovaUDPServerSocket::waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage,
                                       int& nErrorCode) {
    detail::ServerCore& core = detail::ServerAccess::core(*this);
    detail::ServerCore::WaitScope scope(core);
    unsigned nCloseCount = 0;
    if (!core.beginWait([this] { init(); }, nCloseCount, sExceptionMessage, nErrorCode)) {
        return KovaSmartPointer<KovaConnection>();
    }
    detail::ServerCore::Lease lease(core, nCloseCount);

    Receiver& receiver = *m_pReceiver;
    std::lock_guard<std::mutex> receiveGuard(receiver.mutex);
    if (!receiver.pBuffer) {
        uint32_t nBytes = m_nBufferSize < kLargestDatagram ? m_nBufferSize : kLargestDatagram;
        receiver.pBuffer = static_cast<char*>(std::malloc(nBytes > 0 ? nBytes : 1));
        if (!receiver.pBuffer) {
            sExceptionMessage =
                "KovaUDPServerSocket::waitForClientImpl: failed to allocate receive buffer.";
            nErrorCode = ENOMEM;
            return KovaSmartPointer<KovaConnection>();
        }
        receiver.nSize = nBytes;
    }

    sockaddr_in sender{};
    ssize_t nReceived = -1;
    auto logFailure = [](int nError) {
        KOVA_LOG(1) << "KovaUDPServerSocket::receive: UDP server: failed to recvfrom (error:"
                    << nError << ")" << endrecord;
    };
    // A datagram already queued is taken at once; the wait comes only when there is none.
    bool bGot = detail::ServerCore::waitLoop(
        lease, true, kRetryPauseMs,
        [this] {
            KOVA_LOG(9) << "KovaUDPServerSocket::receive: UDP Server on " << getPort()
                        << " ready, accepting messages..." << endrecord;
        },
        [&](int nSocket) {
            socklen_t nLength = sizeof sender;
            nReceived = recvfrom(nSocket, receiver.pBuffer, receiver.nSize, 0,
                                 reinterpret_cast<sockaddr*>(&sender), &nLength);
            if (nReceived >= 0) {
                return detail::ServerCore::Step::Got;
            }
            int nError = errno;
            if (nError == EAGAIN || nError == EWOULDBLOCK) {
                return detail::ServerCore::Step::Nothing;
            }
            if (endsTheWait(nError)) {
                KOVA_LOG(9) << "KovaUDPServerSocket::waitForClientImpl: socket error=" << nError
                            << ", exiting" << endrecord;
                nErrorCode = nError;
                return detail::ServerCore::Step::End;
            }
            logFailure(nError);
            return detail::ServerCore::Step::Failed;
        },
        logFailure);
    if (!bGot) {
        return KovaSmartPointer<KovaConnection>();
    }

    if (nReceived == 0) {
        KOVA_LOG(9) << "KovaUDPServerSocket::receive: UDP server: exiting gracefully got no message"
                    << endrecord;
        return KovaSmartPointer<KovaConnection>();
    }
    if (!lease.current()) {
        // close ran while the datagram was being taken; it goes with the socket.
        return KovaSmartPointer<KovaConnection>();
    }

    KovaString sRemoteName;
    if (bIdentify) {
        detail::ResolvedHost host;
        int nLookupError = 0;
        if (detail::resolveHostAddress(sender.sin_addr.s_addr, host, nLookupError)) {
            sRemoteName = host.sOfficialName;
            KOVA_LOG(5) << "KovaUDPServerSocket::receive: Server connected to " << sRemoteName
                        << ":" << static_cast<int>(ntohs(sender.sin_port)) << endrecord;
        }
    }

    int nSize = static_cast<int>(nReceived);
    KovaBufferConnection* pConnection =
        new (std::nothrow) KovaBufferConnection(receiver.pBuffer, nSize, sRemoteName);
    if (!pConnection || pConnection->size() != nSize) {
        delete pConnection;
        sExceptionMessage = "KovaUDPServerSocket::waitForClientImpl: failed to keep the datagram.";
        nErrorCode = ENOMEM;
        return KovaSmartPointer<KovaConnection>();
    }
    pConnection->setLocalAccess(sender.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
    return KovaSmartPointer<KovaConnection>(pConnection);
}

} // namespace KovaNet
