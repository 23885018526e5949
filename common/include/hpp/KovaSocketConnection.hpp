/// @file
/// The TCP transport: a connection over an IPv4 stream socket. A client connection is made from
/// a host and port and connects on first use; an accepted one wraps the descriptor that a
/// server socket handed over and is connected from the start.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"

namespace KovaNet {

class KovaServerSocket;

/// A connection over an IPv4 TCP stream socket, with Nagle's algorithm turned off.
///
/// The connection owns its socket descriptor, kept in a heap cell (an int) of its own, and
/// closes it on disconnect() and destruction. A client connection opens the socket on its first
/// operation; an accepted one takes over the descriptor its server socket accepted.
class KVNET_API KovaSocketConnection : public KovaConnection {
public:
    /// Client connection to sRemoteName (a host name or dotted address) and nPort; only stores
    /// them and the raw flag bRaw. With bIdentify a dotted address is also looked up by
    /// address on establishment. Performs no system call.
    KovaSocketConnection(const KovaString& sRemoteName, int nPort, bool bRaw, bool bIdentify);
    /// Takes ownership of the open descriptor client; connected from the start. sRemoteName
    /// names the peer, bClientConnection is only stored. pServer is not owned: only its port
    /// is read, here (null: port 0).
    KovaSocketConnection(int client, const KovaString& sRemoteName, KovaServerSocket* pServer,
                         bool bClientConnection);
    /// Closes the socket, if any (see disconnect()).
    ~KovaSocketConnection() override;

    using KovaConnection::transfer;

    /// Closes the socket, if any, frees its cell and marks the connection unconnected.
    void disconnect() override;
    /// Establishes, then sends all bytes; returns the count (0 for a bufLen below 1), 0 with
    /// *error the establishment's code or ENOTCONN without a socket, or -1 with *error the
    /// send's errno.
    long transfer(const char* buf, long bufLen, long* error) override;
    /// Establishes, then receives; returns the count received, 0 when not connected (*error
    /// the establishment's code or ENOTCONN) or for a toRead below 1, -1 on failure (*error the
    /// errno) or when the peer closed (then *error is ENOTCONN).
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    /// Establishes, then peeks up to nSize bytes without consuming them. False with nSize 0
    /// when not connected (nErrorCode ENOTCONN), when the peer closed or on failure (nErrorCode
    /// the errno); an establishment failure leaves its code in nErrorCode.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    /// Dotted address of this end of the socket.
    KovaString getServerName() override;
    /// Port of the accepting server, "0" for a client connection.
    KovaString getPortName() override;
    /// The descriptor cell (an int), null while there is no socket.
    virtual void* getSocket();
    /// Bounds the connect of a later establishment to nMilliseconds (0, the default: no
    /// bound); past it the establishment fails with ETIMEDOUT. The name lookup before the
    /// connect is not bounded by it, nor are later sends and receives.
    void setConnectTimeout(int nMilliseconds) { m_nConnectTimeoutMs = nMilliseconds; }

protected:
    /// Connects unless connected or a socket is open: resolves the remote name (a text with a
    /// letter is a host name), connects and makes the service request. Returns 0, or the code
    /// with sExceptionMessage set, having closed the socket: "KovaSocketConnection::establish:
    /// socket creation failed." (errno), "...: could not find host." (the lookup's code) or
    /// "...: connection request failed." (the connect's errno, ETIMEDOUT); a refused service
    /// gives "KovaConnection::connectToService: connection to remote service failed." (code 0).
    int establishImpl(KovaString& sExceptionMessage) override;

    /// Closes the socket, if any, and forgets it.
    void closeSocket();

    /// Heap cell holding the socket descriptor; null while there is no socket.
    int* m_pClient;
    /// The port a client connects to; 0 for an accepted connection.
    int m_nPort;
    /// Look a dotted remote address up by address before connecting.
    bool m_bIdentify;
    /// Not owned; only its port is read, once, when the connection is accepted.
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
