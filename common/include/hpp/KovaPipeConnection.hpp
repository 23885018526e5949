/// @file
/// A connection over a local pipe: a Unix-domain stream socket to the socket file a
/// KovaPipeServer listens on. A client connects lazily by pipe name; the server builds one from
/// each accepted descriptor. Only moves bytes; the typed values are those of KovaConnection.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"

#include <cstdint>

namespace KovaNet {

/// A connection over a Unix-domain stream socket to a KovaPipeServer's socket file.
///
/// The connection owns its socket descriptor, kept in a heap cell (an int) of its own, and
/// closes it on disconnect() and destruction. A client connection opens the socket on its first
/// operation; an accepted one is handed its descriptor by the server. The raw operations
/// establish first, so they throw as establishImpl() when the service is refused.
class KVNET_API KovaPipeConnection : public KovaConnection {
public:
    /// A client of the named pipe (access rights 1); makes no system call until the first
    /// operation, which connects to KovaPipeServer::getFullPipeName(sPipeName).
    explicit KovaPipeConnection(const KovaString& sPipeName);
    /// Takes ownership of the connected descriptor that pPipeHandle (an int) holds; the cell
    /// itself stays the caller's. A null pointer or a negative descriptor leaves the connection
    /// without a socket. iAccessRights is what getAccessRights() reports. On a failed
    /// allocation the descriptor is closed and std::bad_alloc is rethrown.
    KovaPipeConnection(void* pPipeHandle, unsigned int iAccessRights);
    /// Closes the descriptor, if any (see disconnect()).
    ~KovaPipeConnection() override;

    using KovaConnection::transfer;

    /// Closes the descriptor, if any, frees its cell and marks the connection unconnected.
    void disconnect() override;
    /// Establishes, then sends all bytes; returns the count, or 0 with *error set (the
    /// establishment's code, ENOTCONN without a socket, or the send's errno). A bufLen below 1
    /// sends nothing and returns 0 with *error 0.
    long transfer(const char* buf, long bufLen, long* error) override;
    /// Establishes, then receives; returns the count received, 0 when not connected (*error
    /// the establishment's code or ENOTCONN) or for a toRead below 1, -1 on failure (*error the
    /// errno) or when the peer closed (then *error is 107, ENOTCONN).
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    /// Establishes, then peeks up to nSize bytes without consuming them. False with nSize 0
    /// when not connected (nErrorCode ENOTCONN), for an nSize below 1, when the peer closed or
    /// on failure (nErrorCode the errno); an establishment failure leaves its code there.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    /// 1 for a client connection, else the rights the server granted at construction.
    unsigned int getAccessRights() const override;
    /// The descriptor holder (a heap cell holding the descriptor), null while there is no socket.
    void* getPipeHandle() const { return m_pipeHandle; }
    /// Bounds the connect of a later establishment to nMilliseconds (0, the default: no
    /// bound). While the server's queue of waiting clients is full the connect waits within
    /// that time and then fails with ETIMEDOUT. Sends and receives are not bounded by it.
    void setConnectTimeout(int nMilliseconds) { m_nConnectTimeoutMs = nMilliseconds; }

protected:
    /// Connects to the pipe's socket file unless a socket is open, then makes the service
    /// request. Returns 0, or the code with sExceptionMessage set, having closed the socket:
    /// "KovaPipeConnection::establish: connection request failed." (EINVAL or ENAMETOOLONG for
    /// a bad name, the connect's errno, ETIMEDOUT) or "...: pipe creation failed." (socket's
    /// errno, ENOMEM). Throws KovaException "KovaConnection::connectToService: connection to
    /// remote service failed." (code 0) when the service is refused; the socket stays open.
    int establishImpl(KovaString& sExceptionMessage) override;

    /// The pipe name a client connects to; empty for an accepted connection.
    KovaString m_sPipeName;
    /// Heap cell holding the socket descriptor; null while there is no socket.
    void* m_pipeHandle;
    /// The access rights that getAccessRights() reports.
    uint32_t m_iAccessRights;

private:
    // Bound of the connect in milliseconds; 0: none.
    int m_nConnectTimeoutMs = 0;

    KovaPipeConnection();
    KovaPipeConnection(const KovaPipeConnection&);
    KovaPipeConnection& operator=(const KovaPipeConnection&);

    void closeSocket();
};

} // namespace KovaNet
