/*
 * Waits for clients through the plain server socket but returns an empty pointer from each wait,
 * so no connection reaches the caller. A KovaException from the base wait is turned into the
 * caller's message and code. init and waitForInit have empty bodies here, and close clears the SSL
 * pointer before the base class detaches its socket.
 */
#include "KovaSSLServerSocket.hpp"

#include "KovaException.hpp"

namespace KovaNet {

KovaSSLServerSocket::KovaSSLServerSocket(int nPort, const KovaCertificate& certificate,
                                         int nBacklog, const KovaString& sBindAddress)
    : KovaServerSocket(nPort, nBacklog, sBindAddress), m_pSSLImpl(nullptr),
      m_certificate(certificate) {}

KovaSSLServerSocket::~KovaSSLServerSocket() {
    // Virtual dispatch in a destructor stops at this class anyway; the qualified name says so
    // openly.
    KovaSSLServerSocket::close();
}

void KovaSSLServerSocket::init() {}

void KovaSSLServerSocket::waitForInit() {}

KovaSmartPointer<KovaConnection>
KovaSSLServerSocket::waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage,
                                       int& nErrorCode) {
    try {
        // Without a session nothing may be handed out; a connection is dropped (and closed).
        KovaServerSocket::waitForClientImpl(bIdentify, sExceptionMessage, nErrorCode);
    } catch (const KovaSupport::KovaException& e) {
        sExceptionMessage = e.getText();
        nErrorCode = e.getCode();
    }
    return KovaSmartPointer<KovaConnection>();
}

void KovaSSLServerSocket::close() {
    if (m_bInitialized.load()) {
        m_pSSLImpl = nullptr;
    }
    KovaServerSocket::close();
}

} // namespace KovaNet
