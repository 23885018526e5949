// The TCP transport: a connection over an IPv4 stream socket. A client connection is made from
// a host and port and connects on first use; an accepted one wraps the descriptor that a
// server socket handed over and is connected from the start.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"

namespace KovaNet {

class KovaServerSocket;

class KVNET_API KovaSocketConnection : public KovaConnection {
public:
    // Client connection; performs no system call.
    KovaSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw, bool bIdentify);
    // Takes ownership of the open descriptor client; connected from the start.
    KovaSocketConnection(int client, const KovaString& sRemoteName, KovaServerSocket* pServer,
                         bool bClientConnection);
    ~KovaSocketConnection() override;

    using KovaConnection::transfer;

    void disconnect() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    // Dotted address of this end of the socket.
    KovaString getServerName() override;
    // Port of the accepting server, "0" for a client connection.
    KovaString getPortName() override;
    // The descriptor cell (an int), null while there is no socket.
    virtual void* getSocket();
    /// Bounds the connect of a later establishment to nMilliseconds (0, the default: no
    /// bound); past it the establishment fails with ETIMEDOUT. The name lookup before the
    /// connect is not bounded by it, nor are later sends and receives.
    void setConnectTimeout(int nMilliseconds) { m_nConnectTimeoutMs = nMilliseconds; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

    // Closes the socket, if any, and forgets it.
    void closeSocket();

    int* m_pClient;
    int m_nPort;
    bool m_bIdentify;
    // Not owned; only its port is read, once, when the connection is accepted.
    KovaServerSocket* m_pSourceServer;

private:
    KovaSocketConnection();
    KovaSocketConnection(const KovaSocketConnection&);
    KovaSocketConnection& operator=(const KovaSocketConnection&);

    // Port of the accepting server, taken at construction so that the server may go first.
    int m_nSourcePort;
    // Bound of the connect in milliseconds; 0: none.
    int m_nConnectTimeoutMs = 0;
};

} // namespace KovaNet
