// Moving bytes on sockets. Single-shot calls never block (MSG_DONTWAIT) and report what
// happened in an IoResult; the "within" calls move everything or fail, waiting for the
// socket in between, no longer than their limit. Sends never raise SIGPIPE: a peer that has
// gone is EPIPE. An interrupted call is repeated, except where noted.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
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

// When a transfer must be over: never (each call blocks in the system as the socket's own
// mode and time-outs make it, the way a blocking connection reads and writes), or at a point
// of the steady clock (calls that never block, and waits for the socket in between).
class IoEnd {
public:
    using Clock = std::chrono::steady_clock;
    static IoEnd never() { return IoEnd(); }
    static IoEnd at(Clock::time_point end) { return IoEnd(end); }
    // nMs < 0: never.
    static IoEnd after(int nMs) {
        return nMs < 0 ? never() : IoEnd(Clock::now() + std::chrono::milliseconds(nMs));
    }
    // Also ends a wait for the socket once nWakeFd is readable, and any attempt once *pStop is
    // set: the transfer then fails with ESHUTDOWN.
    IoEnd& watching(int nWakeFd, const std::atomic<bool>* pStop) {
        m_nWakeFd = nWakeFd;
        m_pStop = pStop;
        return *this;
    }
    bool limited() const { return m_bLimited; }
    Clock::time_point end() const { return m_end; }
    int wakeFd() const { return m_nWakeFd; }
    bool stopped() const { return m_pStop && m_pStop->load(); }
    // Milliseconds left, rounded up; 0 once the end has passed; -1 when never.
    int leftMs() const;

private:
    IoEnd() = default;
    explicit IoEnd(Clock::time_point end) : m_bLimited(true), m_end(end) {}
    bool m_bLimited = false;
    Clock::time_point m_end{};
    int m_nWakeFd = -1;
    const std::atomic<bool>* m_pStop = nullptr;
};

// The one send-all loop: every byte of the vectors, or the error that stopped it (ETIMEDOUT
// once a limited end has passed; EPIPE for a peer that has gone). *pnSent (if given) counts
// what went either way. One vector goes with send, several with one sendmsg per attempt.
int sendAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end,
            std::size_t* pnSent = nullptr);
inline int sendAll(int nFd, const void* pData, std::size_t nSize, const IoEnd& end,
                   std::size_t* pnSent = nullptr);
// The one receive-all loop: fills every byte of the vectors, or the error that stopped it
// (ENOTCONN when the peer's stream ended first, ETIMEDOUT). *pnGot (if given) counts what came.
int receiveAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end,
               std::size_t* pnGot = nullptr);
inline int receiveAll(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end,
                      std::size_t* pnGot = nullptr);
// What has come, at least one byte, once there is some: 0 with nGot increased by the bytes
// taken, ENOTCONN at the end of the stream, ETIMEDOUT, or the errno of the receive.
inline int receiveSome(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end,
                       std::size_t& nGot);

// The same with a time limit in milliseconds (< 0: no limit; 0: only what goes at once).
inline int sendAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs,
                         std::size_t* pnSent = nullptr) {
    return sendAll(nFd, pVectors, nCount, IoEnd::after(nTimeoutMs), pnSent);
}
inline int sendAllWithin(int nFd, const void* pData, std::size_t nSize, int nTimeoutMs,
                         std::size_t* pnSent = nullptr) {
    return sendAll(nFd, pData, nSize, IoEnd::after(nTimeoutMs), pnSent);
}
inline int receiveAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs,
                            std::size_t* pnGot = nullptr) {
    return receiveAll(nFd, pVectors, nCount, IoEnd::after(nTimeoutMs), pnGot);
}
inline int receiveAllWithin(int nFd, void* pBuffer, std::size_t nSize, int nTimeoutMs,
                            std::size_t* pnGot = nullptr) {
    return receiveAll(nFd, pBuffer, nSize, IoEnd::after(nTimeoutMs), pnGot);
}

// Waits until nFd has one of nEvents (POLLIN, POLLOUT) within nTimeoutMs (< 0: no limit):
// 0, ETIMEDOUT or poll's errno.
int waitFor(int nFd, short nEvents, int nTimeoutMs);
// The same until an end; a wait the clock's rounding ends early is resumed, so ETIMEDOUT
// means the end has passed.
int waitUntil(int nFd, short nEvents, const IoEnd& end);

} // namespace detail
} // namespace KovaNet

// The single-buffer transfers, inline over the loops.
#include "platform/IoLoop.hpp"
