// A TCP server socket configured with a certificate. No encryption is available in this
// library, so it never listens: waitForClient returns an empty pointer at once.
#pragma once

#include "KovaCertificate.hpp"
#include "KovaNetExport.hpp"
#include "KovaServerSocket.hpp"

namespace KovaNet {

class KVNET_API KovaSSLServerSocket : public KovaServerSocket {
public:
    KovaSSLServerSocket(int nPort, const KovaCertificate& certificate, int nBacklog,
                        const KovaString& sBindAddress);
    ~KovaSSLServerSocket() override;

    void close() override;
    // Returns at once: this server can never listen.
    void waitForInit() override;

protected:
    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;
    // Opens nothing.
    void init() override;

    void* m_pSSLImpl;
    KovaCertificate m_certificate;

private:
    KovaSSLServerSocket();
    KovaSSLServerSocket(const KovaSSLServerSocket&);
    KovaSSLServerSocket& operator=(const KovaSSLServerSocket&);
};

} // namespace KovaNet
