/// @file
/// A TCP server socket configured with a certificate. No encryption is available in this
/// library, so it never listens: waitForClient returns an empty pointer at once.
#pragma once

#include "KovaCertificate.hpp"
#include "KovaNetExport.hpp"
#include "KovaServerSocket.hpp"

namespace KovaNet {

/// A TCP server endpoint with a certificate, kept for programs that name it. It carries no
/// encryption and never listens: waitForClient returns an empty pointer at once.
class KVNET_API KovaSSLServerSocket : public KovaServerSocket {
public:
    /// Stores the port, a copy of the certificate, the backlog and the bind address; opens
    /// nothing.
    KovaSSLServerSocket(int nPort, const KovaCertificate& certificate, int nBacklog,
                        const KovaString& sBindAddress);
    /// Closes; nothing is open.
    ~KovaSSLServerSocket() override;

    /// Nothing to close; wakes nothing, since no wait ever blocks.
    void close() override;
    /// Returns at once: this server can never listen.
    void waitForInit() override;

protected:
    /// Returns an empty pointer at once, with no failure.
    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;
    /// Opens nothing.
    void init() override;

    /// Reserved for an encryption context; always null.
    void* m_pSSLImpl;
    /// The certificate given to the constructor.
    KovaCertificate m_certificate;

private:
    KovaSSLServerSocket();
    KovaSSLServerSocket(const KovaSSLServerSocket&);
    KovaSSLServerSocket& operator=(const KovaSSLServerSocket&);
};

} // namespace KovaNet
