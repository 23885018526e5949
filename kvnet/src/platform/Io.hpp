// Moving bytes on sockets. Single-shot calls never block (MSG_DONTWAIT) and report what
// happened in an IoResult; the "within" calls move everything or fail, waiting for the
// socket in between, no longer than their limit. Sends never raise SIGPIPE: a peer that has
// gone is EPIPE. An interrupted call is repeated, except where noted.
#pragma once

#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace KovaNet {
namespace detail {

struct IoResult {
    std::size_t nBytes = 0; // moved by the call
    int nError = 0;         // 0, EAGAIN when nothing could move now, or the call's errno
    bool bClosed = false;   // a read found the peer's end of the stream (no bytes, no error)

    bool ok() const { return nError == 0 && !bClosed; }
    bool wouldBlock() const { return nError == EAGAIN; }
};

IoResult readSome(int nFd, void* pBuffer, std::size_t nSize);
IoResult readVector(int nFd, const iovec* pVectors, int nCount);
// Copies what is waiting without taking it.
IoResult peek(int nFd, void* pBuffer, std::size_t nSize);
IoResult writeSome(int nFd, const void* pData, std::size_t nSize);
IoResult writeVector(int nFd, const iovec* pVectors, int nCount);

// One datagram into pBuffer (cut to nSize), with its sender. Not repeated on EINTR, and
// blocking when the socket is: each datagram server decides what an error means.
IoResult receiveDatagram(int nFd, void* pBuffer, std::size_t nSize, sockaddr_in& sender);
// As many queued datagrams as pMessages has room for (recvmmsg, MSG_DONTWAIT): the count in
// nBytes. Not repeated on EINTR.
IoResult receiveDatagrams(int nFd, mmsghdr* pMessages, unsigned int nCount);
// One datagram to a destination.
IoResult sendDatagram(int nFd, const void* pData, std::size_t nSize,
                      const sockaddr_in& destination);

// Sends every byte of the vectors within nTimeoutMs (< 0: no limit; 0: only what goes at
// once): 0, ETIMEDOUT, or the errno of the failed send. *pnSent (if given) counts what went.
int sendAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs,
                  std::size_t* pnSent = nullptr);
int sendAllWithin(int nFd, const void* pData, std::size_t nSize, int nTimeoutMs,
                  std::size_t* pnSent = nullptr);
// Fills every byte of the vectors within nTimeoutMs: 0, ETIMEDOUT, ENOTCONN when the peer
// closed first, or the errno of the failed receive. *pnGot (if given) counts what came.
int receiveAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs,
                     std::size_t* pnGot = nullptr);
int receiveAllWithin(int nFd, void* pBuffer, std::size_t nSize, int nTimeoutMs,
                     std::size_t* pnGot = nullptr);

// Waits until nFd has one of nEvents (POLLIN, POLLOUT) within nTimeoutMs (< 0: no limit):
// 0, ETIMEDOUT or poll's errno.
int waitFor(int nFd, short nEvents, int nTimeoutMs);

} // namespace detail
} // namespace KovaNet
