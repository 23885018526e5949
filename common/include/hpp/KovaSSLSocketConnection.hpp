// The interface of an encrypted TCP connection. No encryption is available in this library:
// establishment only marks the connection connected, and every byte operation fails with
// ENOTCONN (107).
#pragma once

#include "KovaNetExport.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaSocketConnection.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

class KVNET_API KovaSSLSocketConnection : public KovaSocketConnection {
public:
    // Takes ownership of the accepted descriptor client.
    KovaSSLSocketConnection(int client, const KovaString& sRemoteName, KovaServerSocket* pServer,
                            bool bClientConnection);
    KovaSSLSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw);
    // Wraps an established TCP connection; pSSL is not used.
    KovaSSLSocketConnection(KovaSmartPointer<KovaSocketConnection> client, void* pSSL);
    ~KovaSSLSocketConnection() override;

    using KovaSocketConnection::transfer;

    void disconnect() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

    KovaSmartPointer<KovaSocketConnection> m_client;
    void* m_pSSLImpl;

private:
    KovaSSLSocketConnection();
    KovaSSLSocketConnection(const KovaSSLSocketConnection&);
    KovaSSLSocketConnection& operator=(const KovaSSLSocketConnection&);
};

} // namespace KovaNet
