// The transfer loops of platform/Io, in a header so that a blocking connection's read or write
// of one buffer compiles to its system call and a few tests: the one send-all loop and the one
// receive loop, each a template over one buffer or a set of vectors. Included by Io.hpp only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace KovaNet {
namespace detail {
namespace io {

inline IoResult resultOf(ssize_t n, bool bRead) {
    IoResult result;
    if (n > 0) {
        result.nBytes = static_cast<std::size_t>(n);
    } else if (n == 0) {
        result.bClosed = bRead;
    } else {
        result.nError = errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    return result;
}

// What is still to move of one buffer.
class OneBuffer {
public:
    OneBuffer(const void* pData, std::size_t nSize)
        : m_p(static_cast<char*>(const_cast<void*>(pData))), m_nLeft(nSize) {}
    bool empty() const { return m_nLeft == 0; }
    void advance(std::size_t nDone) {
        m_p += nDone;
        m_nLeft -= nDone;
    }
    // The hot path of every blocking connection's read and write: one call, no more.
    IoResult send(int nFd, int nFlags) {
        ssize_t n;
        do {
            n = ::send(nFd, m_p, m_nLeft, nFlags);
        } while (n == -1 && errno == EINTR);
        return resultOf(n, false);
    }
    IoResult receive(int nFd, int nFlags) {
        ssize_t n;
        do {
            n = ::recv(nFd, m_p, m_nLeft, nFlags);
        } while (n == -1 && errno == EINTR);
        return resultOf(n, true);
    }

private:
    char* m_p;
    std::size_t m_nLeft;
};

// MSG_DONTWAIT when the transfer has an end: the loop then waits for the socket itself.
inline int flagsFor(const IoEnd& end) {
    return end.limited() ? MSG_DONTWAIT : 0;
}

// What a transfer does after a call that moved nothing: wait for the socket when it has an
// end; without one the call itself blocked, so its EAGAIN is the socket's own time-out.
inline int afterWouldBlock(int nFd, short nEvents, const IoEnd& end) {
    return end.limited() ? waitUntil(nFd, nEvents, end) : EAGAIN;
}

// The send-all loop, over one buffer or a set of vectors.
template <typename Rest>
inline int sendAllOf(int nFd, Rest& rest, const IoEnd& end, std::size_t* pnSent) {
    std::size_t nSent = 0;
    int nError = 0;
    while (!rest.empty()) {
        if (end.stopped()) {
            nError = ESHUTDOWN;
            break;
        }
        IoResult r = rest.send(nFd, MSG_NOSIGNAL | flagsFor(end));
        if (r.nError == 0) {
            nSent += r.nBytes;
            rest.advance(r.nBytes);
            continue;
        }
        if (!r.wouldBlock() || (nError = afterWouldBlock(nFd, POLLOUT, end)) != 0) {
            nError = r.wouldBlock() ? nError : r.nError;
            break;
        }
    }
    if (pnSent) {
        *pnSent = nSent;
    }
    return nError;
}

// The receive loop: everything (bAll), or the first arrival (always one attempt: a receive of
// nothing finds what a read of the stream would).
template <typename Rest>
inline int receiveOf(int nFd, Rest& rest, const IoEnd& end, bool bAll, std::size_t& nGot) {
    while (!bAll || !rest.empty()) {
        IoResult r = rest.receive(nFd, flagsFor(end));
        if (r.bClosed) {
            return ENOTCONN;
        }
        if (r.nError == 0) {
            nGot += r.nBytes;
            rest.advance(r.nBytes);
            if (!bAll) {
                return 0;
            }
            continue;
        }
        if (!r.wouldBlock()) {
            return r.nError;
        }
        int nError = afterWouldBlock(nFd, POLLIN, end);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

} // namespace io

inline int sendAll(int nFd, const void* pData, std::size_t nSize, const IoEnd& end,
                   std::size_t* pnSent) {
    io::OneBuffer rest(pData, nSize);
    return io::sendAllOf(nFd, rest, end, pnSent);
}

inline int receiveAll(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end,
                      std::size_t* pnGot) {
    io::OneBuffer rest(pBuffer, nSize);
    std::size_t nGot = 0;
    int nError = io::receiveOf(nFd, rest, end, true, nGot);
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

inline int receiveSome(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end,
                       std::size_t& nGot) {
    io::OneBuffer rest(pBuffer, nSize);
    return io::receiveOf(nFd, rest, end, false, nGot);
}

} // namespace detail
} // namespace KovaNet
