#include "KovaUDPServerSocket.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "platform/AcceptErrors.hpp"
#include "platform/Io.hpp"
#include "platform/Resolver.hpp"
#include "platform/ServerCore.hpp"
#include "platform/Socket.hpp"
#include "sink/ServerAccess.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <new>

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
    detail::Descriptor socket;
    int nError = detail::openSocket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, socket);
    if (nError != 0) {
        throw KovaException("KovaUDPServerSocket::init: failed to create socket.", nError);
    }
    // Getting less than asked for is no failure.
    detail::setReceiveBuffer(socket.get(), kReceiveQueueBytes);

    sockaddr_in address;
    // A malformed address is refused: taken as the broadcast address, a socket bound there
    // would take the datagrams broadcast on the network.
    nError = detail::makeBindAddress(getBindAddress().c_str(), getPort(), address);
    if (nError == 0) {
        nError = detail::bindTo(socket.get(), address);
    }
    if (nError != 0) {
        throw KovaException("KovaUDPServerSocket::init: failed to bind socket.", nError);
    }
    if ((nError = detail::localAddress(socket.get(), address)) != 0) {
        throw KovaException("KovaUDPServerSocket::init: failed to get socket name.", nError);
    }
    KOVA_LOG(5) << "KovaUDPServerSocket::init: Using IP Address "
                << detail::dottedAddress(address.sin_addr.s_addr) << " Port: " << getPort()
                << endrecord;
    core.publish(std::move(socket), "KovaUDPServerSocket::init: failed to create socket.");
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
    bool bGot = detail::ServerCore::Outcome::Got ==
                detail::ServerCore::waitLoop(
                    lease, true, kRetryPauseMs,
                    [this] {
                        KOVA_LOG(9) << "KovaUDPServerSocket::receive: UDP Server on " << getPort()
                                    << " ready, accepting messages..." << endrecord;
                    },
                    [&](int nSocket) {
                        detail::IoResult r = detail::receiveDatagram(nSocket, receiver.pBuffer,
                                                                     receiver.nSize, sender);
                        if (r.nError == 0) {
                            nReceived = static_cast<ssize_t>(r.nBytes);
                            return detail::ServerCore::Step::Got;
                        }
                        switch (detail::acceptAction(detail::AcceptSite::UdpServer, r.nError)) {
                        case detail::AcceptAction::WaitAgain:
                            return detail::ServerCore::Step::Nothing;
                        case detail::AcceptAction::EndWithCode:
                            KOVA_LOG(9) << "KovaUDPServerSocket::waitForClientImpl: socket error="
                                        << r.nError << ", exiting" << endrecord;
                            nErrorCode = r.nError;
                            return detail::ServerCore::Step::End;
                        default:
                            logFailure(r.nError);
                            return detail::ServerCore::Step::Failed;
                        }
                    },
                    [&](int nError) {
                        logFailure(nError);
                        return detail::ServerCore::Step::Failed;
                    });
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
