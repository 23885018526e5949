// A connection over a local pipe: a Unix-domain stream socket to the socket file a
// KovaPipeServer listens on. A client connects lazily by pipe name; the server builds one from
// each accepted descriptor. Only moves bytes; the typed values are those of KovaConnection.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"

#include <cstdint>

namespace KovaNet {

class KVNET_API KovaPipeConnection : public KovaConnection {
public:
    // A client of the named pipe; makes no system call until the first operation.
    explicit KovaPipeConnection(const KovaString& sPipeName);
    // Takes ownership of the connected descriptor that pPipeHandle (an int) holds.
    KovaPipeConnection(void* pPipeHandle, unsigned int iAccessRights);
    ~KovaPipeConnection() override;

    using KovaConnection::transfer;

    void disconnect() override;
    // Sends all bytes; returns the count, or 0 with *error set.
    long transfer(const char* buf, long bufLen, long* error) override;
    // Returns the count received, 0 when not connected, -1 on failure or when the peer closed
    // (then *error is 107).
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    unsigned int getAccessRights() const override;
    // The descriptor holder (a heap cell holding the descriptor), null while there is no socket.
    void* getPipeHandle() const { return m_pipeHandle; }
    /// Bounds the connect of a later establishment to nMilliseconds (0, the default: no
    /// bound). While the server's queue of waiting clients is full the connect waits within
    /// that time and then fails with ETIMEDOUT. Sends and receives are not bounded by it.
    void setConnectTimeout(int nMilliseconds) { m_nConnectTimeoutMs = nMilliseconds; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

    KovaString m_sPipeName;
    // Heap cell holding the socket descriptor; null while there is no socket.
    void* m_pipeHandle;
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
