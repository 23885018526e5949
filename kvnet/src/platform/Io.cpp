#include "platform/Io.hpp"

#include "platform/SocketOps.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <vector>

namespace KovaNet {
namespace detail {

namespace {

IoResult resultOf(ssize_t n, bool bRead) {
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

template <typename Call>
ssize_t repeated(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n == -1 && errno == EINTR);
    return n;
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

// The vectors still to move after some of them moved: a copy, advanced in place. A few vectors
// are kept inline, so the common transfer allocates nothing.
class Vectors {
public:
    Vectors(const iovec* pVectors, int nCount) : m_nCount(static_cast<std::size_t>(nCount)) {
        if (m_nCount > kInline) {
            m_more.assign(pVectors, pVectors + nCount);
            m_pVectors = m_more.data();
        } else {
            std::copy(pVectors, pVectors + nCount, m_inline);
            m_pVectors = m_inline;
        }
        advance(0);
    }
    Vectors(const Vectors&) = delete;
    Vectors& operator=(const Vectors&) = delete;
    bool empty() const { return m_nFirst >= m_nCount; }
    void advance(std::size_t nDone) {
        while (m_nFirst < m_nCount && nDone >= m_pVectors[m_nFirst].iov_len) {
            nDone -= m_pVectors[m_nFirst].iov_len;
            ++m_nFirst;
        }
        if (nDone > 0) {
            iovec& v = m_pVectors[m_nFirst];
            v.iov_base = static_cast<char*>(v.iov_base) + nDone;
            v.iov_len -= nDone;
        }
        // Empty vectors at the front move nothing.
        while (m_nFirst < m_nCount && m_pVectors[m_nFirst].iov_len == 0) {
            ++m_nFirst;
        }
    }
    // One vector left goes with send/recv, several with one sendmsg/recvmsg.
    IoResult send(int nFd, int nFlags) {
        if (m_nCount - m_nFirst == 1) {
            return OneBuffer(m_pVectors[m_nFirst].iov_base, m_pVectors[m_nFirst].iov_len)
                .send(nFd, nFlags);
        }
        msghdr header = headerOfRest();
        return resultOf(repeated([&] { return ::sendmsg(nFd, &header, nFlags); }), false);
    }
    IoResult receive(int nFd, int nFlags) {
        if (m_nCount - m_nFirst == 1) {
            return OneBuffer(m_pVectors[m_nFirst].iov_base, m_pVectors[m_nFirst].iov_len)
                .receive(nFd, nFlags);
        }
        msghdr header = headerOfRest();
        return resultOf(repeated([&] { return ::recvmsg(nFd, &header, nFlags); }), true);
    }

private:
    msghdr headerOfRest() {
        msghdr header{};
        header.msg_iov = m_pVectors + m_nFirst;
        header.msg_iovlen = m_nCount - m_nFirst;
        return header;
    }

    static constexpr std::size_t kInline = 8;
    iovec m_inline[kInline];
    std::vector<iovec> m_more;
    iovec* m_pVectors = nullptr;
    std::size_t m_nCount;
    std::size_t m_nFirst = 0;
};

// MSG_DONTWAIT when the transfer has an end: the loop then waits for the socket itself.
int flagsFor(const IoEnd& end) {
    return end.limited() ? MSG_DONTWAIT : 0;
}

// What a transfer does after a call that moved nothing: wait for the socket when it has an
// end; without one the call itself blocked, so its EAGAIN is the socket's own time-out.
int afterWouldBlock(int nFd, short nEvents, const IoEnd& end) {
    return end.limited() ? waitUntil(nFd, nEvents, end) : EAGAIN;
}

} // namespace

IoResult readSome(int nFd, void* pBuffer, std::size_t nSize) {
    return resultOf(repeated([&] { return ::recv(nFd, pBuffer, nSize, MSG_DONTWAIT); }), true);
}

IoResult readVector(int nFd, const iovec* pVectors, int nCount) {
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pVectors);
    header.msg_iovlen = static_cast<std::size_t>(nCount);
    return resultOf(repeated([&] { return ::recvmsg(nFd, &header, MSG_DONTWAIT); }), true);
}

IoResult peek(int nFd, void* pBuffer, std::size_t nSize) {
    return resultOf(repeated([&] { return ::recv(nFd, pBuffer, nSize, MSG_PEEK | MSG_DONTWAIT); }),
                    true);
}

IoResult writeSome(int nFd, const void* pData, std::size_t nSize) {
    return resultOf(
        repeated([&] { return ::send(nFd, pData, nSize, MSG_NOSIGNAL | MSG_DONTWAIT); }), false);
}

IoResult writeVector(int nFd, const iovec* pVectors, int nCount) {
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pVectors);
    header.msg_iovlen = static_cast<std::size_t>(nCount);
    return resultOf(repeated([&] { return ::sendmsg(nFd, &header, MSG_NOSIGNAL | MSG_DONTWAIT); }),
                    false);
}

IoResult receiveDatagram(int nFd, void* pBuffer, std::size_t nSize, sockaddr_in& sender) {
    socklen_t nLength = sizeof sender;
    ssize_t n = ::recvfrom(nFd, pBuffer, nSize, 0, reinterpret_cast<sockaddr*>(&sender), &nLength);
    // An empty datagram is a datagram, not a closed stream.
    return resultOf(n, false);
}

IoResult receiveDatagrams(int nFd, mmsghdr* pMessages, unsigned int nCount) {
    int n = ::recvmmsg(nFd, pMessages, nCount, MSG_DONTWAIT, nullptr);
    return resultOf(n, false);
}

IoResult sendDatagram(int nFd, const void* pData, std::size_t nSize,
                      const sockaddr_in& destination) {
    return resultOf(repeated([&] {
                        return ::sendto(nFd, pData, nSize, MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&destination),
                                        sizeof destination);
                    }),
                    false);
}

int waitFor(int nFd, short nEvents, int nTimeoutMs) {
    pollfd pfd = {nFd, nEvents, 0};
    int n = pollFor(&pfd, 1, nTimeoutMs);
    if (n < 0) {
        return errno;
    }
    return n == 0 ? ETIMEDOUT : 0;
}

int IoEnd::leftMs() const {
    if (!m_bLimited) {
        return -1;
    }
    auto nLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
    return nLeft <= 0 ? 0 : static_cast<int>((nLeft + 999) / 1000);
}

int waitUntil(int nFd, short nEvents, const IoEnd& end) {
    for (;;) {
        int nLeft = end.leftMs();
        if (nLeft == 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{nFd, nEvents, 0}, {end.wakeFd(), POLLIN, 0}};
        int n = pollFor(fds, end.wakeFd() >= 0 ? 2 : 1, nLeft);
        if (n < 0) {
            return errno;
        }
        if (end.wakeFd() >= 0 && fds[1].revents != 0) {
            return ESHUTDOWN;
        }
        // Whole milliseconds: a wait that ends before the end is resumed.
        if (n > 0 || !end.limited()) {
            return n > 0 ? 0 : ETIMEDOUT;
        }
    }
}

namespace {

// Inlined into each entry point: the loop is the hot path of every blocking connection.
#define KVNET_IO_INLINE inline __attribute__((always_inline))

// The send-all loop, over one buffer or a set of vectors.
template <typename Rest>
KVNET_IO_INLINE int sendAllOf(int nFd, Rest& rest, const IoEnd& end, std::size_t* pnSent) {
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
KVNET_IO_INLINE int receiveOf(int nFd, Rest& rest, const IoEnd& end, bool bAll, std::size_t& nGot) {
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

} // namespace

int sendAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnSent) {
    Vectors rest(pVectors, nCount);
    return sendAllOf(nFd, rest, end, pnSent);
}

int sendAll(int nFd, const void* pData, std::size_t nSize, const IoEnd& end, std::size_t* pnSent) {
    OneBuffer rest(pData, nSize);
    return sendAllOf(nFd, rest, end, pnSent);
}

int receiveAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnGot) {
    Vectors rest(pVectors, nCount);
    std::size_t nGot = 0;
    int nError = receiveOf(nFd, rest, end, true, nGot);
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

int receiveAll(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end, std::size_t* pnGot) {
    OneBuffer rest(pBuffer, nSize);
    std::size_t nGot = 0;
    int nError = receiveOf(nFd, rest, end, true, nGot);
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

int receiveSome(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end, std::size_t& nGot) {
    OneBuffer rest(pBuffer, nSize);
    return receiveOf(nFd, rest, end, false, nGot);
}

} // namespace detail
} // namespace KovaNet
