// A connection whose transport is a growing byte buffer in memory: typed values written are
// appended, reads take from the front. Used to compose one datagram, or to read one back.
#pragma once

#include "KovaConnection.hpp"

namespace KovaNet {

class KVNET_API KovaBufferConnection : public KovaConnection {
public:
    KovaBufferConnection();
    // Copies nSize bytes of pDataBuffer; the object is marked as the server side.
    KovaBufferConnection(void* pDataBuffer, int nSize, const KovaString& sClientName);
    ~KovaBufferConnection() override;

    using KovaConnection::transfer;

    void disconnect() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;

    // The written bytes; null before the first write.
    const void* buf() const { return m_pDataBuffer; }
    // The number of bytes written; -1 while nothing has been written.
    int size() const { return m_nOutIndex; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

    unsigned char* m_pDataBuffer;
    int m_nBufferSize;
    int m_nInIndex;
    int m_nOutIndex;

private:
    KovaBufferConnection(const KovaBufferConnection&);
    KovaBufferConnection& operator=(const KovaBufferConnection&);
};

} // namespace KovaNet
