/// @file
/// A connection whose transport is a growing byte buffer in memory: typed values written are
/// appended, reads take from the front. Used to compose one datagram, or to read one back.
#pragma once

#include "KovaConnection.hpp"

namespace KovaNet {

/// A connection over a byte buffer in memory that the object owns.
///
/// Writes append to the buffer (growing it as needed), reads and peeks take from the front;
/// a read past the end returns what is left, so a typed read then throws "KovaConnection::get:
/// failed read" with code 0. Establishment only marks the object connected; nothing else is
/// opened. The UDP connection derives from it to collect one datagram.
class KVNET_API KovaBufferConnection : public KovaConnection {
public:
    /// An empty buffer, marked as the client side, with no remote name.
    KovaBufferConnection();
    /// Copies nSize bytes of pDataBuffer (the caller keeps its buffer); the object is marked as
    /// the server side and sClientName names the peer. If the copy cannot be made (a negative
    /// size, no memory) the buffer stays empty; nothing is thrown.
    KovaBufferConnection(void* pDataBuffer, int nSize, const KovaString& sClientName);
    /// Frees the buffer.
    ~KovaBufferConnection() override;

    using KovaConnection::transfer;

    /// Marks the connection unconnected; the bytes stay.
    void disconnect() override;
    /// Appends bufLen bytes and returns bufLen. Stores EINVAL (a negative length), EOVERFLOW (a
    /// buffer larger than an int can count) or ENOMEM in *error and returns 0, leaving the
    /// buffer as it was.
    long transfer(const char* buf, long bufLen, long* error) override;
    /// Takes up to toRead bytes from the front; returns the number taken (0 at the end) and
    /// stores 0 in *error. Never waits, whatever bWaitForAll says.
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    /// Copies up to nSize unread bytes without taking them; false (nSize 0) while nothing was
    /// ever written.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;

    /// The written bytes, owned by this object and valid until the next write or its
    /// destruction; null before the first write.
    const void* buf() const { return m_pDataBuffer; }
    /// The number of bytes written; -1 while nothing has been written.
    int size() const { return m_nOutIndex; }

protected:
    /// Marks the connection connected (and runs initialize() the first time); always 0.
    int establishImpl(KovaString& sExceptionMessage) override;

    /// The storage (malloc'ed, owned); null before the first write.
    unsigned char* m_pDataBuffer;
    /// The storage's capacity in bytes.
    int m_nBufferSize;
    /// The read position; -1 while nothing has been written.
    int m_nInIndex;
    /// The write position (the number of bytes written); -1 while nothing has been written.
    int m_nOutIndex;

private:
    KovaBufferConnection(const KovaBufferConnection&);
    KovaBufferConnection& operator=(const KovaBufferConnection&);
};

} // namespace KovaNet
