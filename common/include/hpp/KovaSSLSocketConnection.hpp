/// @file
/// The interface of an encrypted TCP connection. No encryption is available in this library:
/// establishment only marks the connection connected, and every byte operation fails with
/// ENOTCONN (107).
#pragma once

#include "KovaNetExport.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaSocketConnection.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

/// An encrypted TCP connection's interface, without encryption.
///
/// Establishment only marks the connection connected; every raw byte operation fails with
/// ENOTCONN (107), so every typed operation throws KovaSupport::KovaException with that code.
/// Nothing unencrypted is ever sent.
class KVNET_API KovaSSLSocketConnection : public KovaSocketConnection {
public:
    /// Takes ownership of the accepted descriptor client (closed on disconnect() and in the
    /// destructor); pServer is the server that accepted it.
    KovaSSLSocketConnection(int client, const KovaString& sRemoteName, KovaServerSocket* pServer,
                            bool bClientConnection);
    /// A client connection to sRemoteName at port nPort; nothing is opened.
    KovaSSLSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw);
    /// Wraps an established TCP connection: keeps a reference to client and works on a
    /// duplicate of its descriptor, which this object owns; pSSL is not used. The wrapper is
    /// raw and connected from the start.
    KovaSSLSocketConnection(KovaSmartPointer<KovaSocketConnection> client, void* pSSL);
    /// Closes the descriptor this object owns.
    ~KovaSSLSocketConnection() override;

    using KovaSocketConnection::transfer;

    /// Closes the descriptor this object owns and marks the connection unconnected.
    void disconnect() override;
    /// Fails: returns -1 and stores ENOTCONN.
    long transfer(const char* buf, long bufLen, long* error) override;
    /// Fails: returns -1 and stores ENOTCONN.
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    /// Fails: returns false, nSize 0 and nErrorCode ENOTCONN.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;

protected:
    /// Marks the connection connected (and runs initialize() the first time); always 0.
    int establishImpl(KovaString& sExceptionMessage) override;

    /// The wrapped TCP connection, when built from one; null otherwise.
    KovaSmartPointer<KovaSocketConnection> m_client;
    /// The encryption state; always null.
    void* m_pSSLImpl;

private:
    KovaSSLSocketConnection();
    KovaSSLSocketConnection(const KovaSSLSocketConnection&);
    KovaSSLSocketConnection& operator=(const KovaSSLSocketConnection&);
};

} // namespace KovaNet
