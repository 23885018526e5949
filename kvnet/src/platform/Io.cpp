/*
 * Moves bytes between sockets and buffers with system calls whose outcome comes back as an
 * IoResult or an errno value. The single-shot calls make one transfer and leave any remainder to
 * the caller. The whole-transfer calls wrap the caller's vectors in a private copy that shrinks as
 * bytes move, and pass it with an end to the shared loops. Waiting is separate: a poll is given
 * the time left until the end, worked out afresh each turn, and can be cut short by a second
 * descriptor.
 */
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

// Runs the call again only for -1 with EINTR, so errno on return is still that of the last
// attempt.
template <typename Call>
ssize_t repeated(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n == -1 && errno == EINTR);
    return n;
}

// The vectors still to move after some of them moved: a copy, advanced in place. A few vectors
// are kept inline, so the common transfer allocates nothing.
class Vectors {
public:
    // Up to 8 vectors stay inline and a ninth moves them all to the heap. The closing advance(0)
    // steps over leading empty vectors, so a list with no bytes is empty() from the start.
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
    // m_pVectors may point into this object's own m_inline, so a copied object would work on the
    // other one's array.
    Vectors(const Vectors&) = delete;
    Vectors& operator=(const Vectors&) = delete;
    bool empty() const { return m_nFirst >= m_nCount; }
    // nDone must not exceed the bytes left, or the index runs past the last vector. With lengths
    // 4, 0 and 6, advance(5) passes the first two and leaves the third starting one byte in, with
    // 5 to go.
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
            return io::OneBuffer(m_pVectors[m_nFirst].iov_base, m_pVectors[m_nFirst].iov_len)
                .send(nFd, nFlags);
        }
        // Built anew on each attempt, because advance() may have moved the first vector or
        // shortened it.
        msghdr header = headerOfRest();
        return io::resultOf(repeated([&] { return ::sendmsg(nFd, &header, nFlags); }), false);
    }
    IoResult receive(int nFd, int nFlags) {
        if (m_nCount - m_nFirst == 1) {
            return io::OneBuffer(m_pVectors[m_nFirst].iov_base, m_pVectors[m_nFirst].iov_len)
                .receive(nFd, nFlags);
        }
        msghdr header = headerOfRest();
        return io::resultOf(repeated([&] { return ::recvmsg(nFd, &header, nFlags); }), true);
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

} // namespace

IoResult readSome(int nFd, void* pBuffer, std::size_t nSize) {
    return io::resultOf(repeated([&] { return ::recv(nFd, pBuffer, nSize, MSG_DONTWAIT); }), true);
}

IoResult peek(int nFd, void* pBuffer, std::size_t nSize) {
    return io::resultOf(
        repeated([&] { return ::recv(nFd, pBuffer, nSize, MSG_PEEK | MSG_DONTWAIT); }), true);
}

IoResult writeSome(int nFd, const void* pData, std::size_t nSize) {
    return io::resultOf(
        repeated([&] { return ::send(nFd, pData, nSize, MSG_NOSIGNAL | MSG_DONTWAIT); }), false);
}

IoResult writeVector(int nFd, const iovec* pVectors, int nCount) {
    // The cast is needed only because msghdr has no const form; sendmsg does not write to the
    // vectors.
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pVectors);
    header.msg_iovlen = static_cast<std::size_t>(nCount);
    return io::resultOf(
        repeated([&] { return ::sendmsg(nFd, &header, MSG_NOSIGNAL | MSG_DONTWAIT); }), false);
}

IoResult receiveDatagram(int nFd, void* pBuffer, std::size_t nSize, sockaddr_in& sender) {
    socklen_t nLength = sizeof sender;
    ssize_t n = ::recvfrom(nFd, pBuffer, nSize, 0, reinterpret_cast<sockaddr*>(&sender), &nLength);
    // An empty datagram is a datagram, not a closed stream.
    return io::resultOf(n, false);
}

IoResult receiveDatagrams(int nFd, mmsghdr* pMessages, unsigned int nCount) {
    int n = ::recvmmsg(nFd, pMessages, nCount, MSG_DONTWAIT, nullptr);
    // Here nBytes is a number of datagrams; each one's length is in its own msg_len.
    return io::resultOf(n, false);
}

IoResult sendDatagram(int nFd, const void* pData, std::size_t nSize,
                      const sockaddr_in& destination) {
    return io::resultOf(repeated([&] {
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
    // Readiness includes an error or hang-up on the descriptor, which poll reports unasked; the
    // next transfer then shows it.
    return n == 0 ? ETIMEDOUT : 0;
}

namespace {

// What is left until a limited end, in milliseconds rounded up from whole microseconds; 0 once
// it has passed. The monotonic clock read straight, as the steady clock reads it.
inline int leftOf(IoEnd::Clock::time_point end) {
    // Rounding up keeps a short remainder from becoming a zero wait: 1 microsecond gives 1 ms,
    // 1001 give 2 ms.
    const auto nLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(end - steadyNow()).count();
    return nLeft <= 0 ? 0 : static_cast<int>((nLeft + 999) / 1000);
}

} // namespace

int IoEnd::leftMs() const {
    return m_bLimited ? leftOf(m_end) : -1;
}

int waitUntil(int nFd, short nEvents, const IoEnd& end) {
    const int nWakeFd = end.wakeFd();
    pollfd fds[2] = {{nFd, nEvents, 0}, {nWakeFd, POLLIN, 0}};
    // Without a wake descriptor the second entry is left out of the poll.
    const nfds_t nCount = nWakeFd >= 0 ? 2 : 1;
    const bool bLimited = end.limited();
    for (;;) {
        const int nLeft = bLimited ? leftOf(end.end()) : -1;
        // An end already passed gives ETIMEDOUT without looking at the socket, even if it is
        // ready. An unlimited wait has -1 here and never takes this branch.
        if (nLeft == 0) {
            return ETIMEDOUT;
        }
        // Not resumed inside: an interrupted poll comes round again with what is left, one
        // clock read a turn.
        const int n = pollFor(fds, nCount, nLeft, false);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // Tested before the socket's own readiness, so a wake-up wins when both are ready.
        if (nWakeFd >= 0 && fds[1].revents != 0) {
            return ESHUTDOWN;
        }
        // Whole milliseconds: a wait that ends before the end is resumed.
        if (n > 0) {
            return 0;
        }
        if (!bLimited) {
            return ETIMEDOUT;
        }
    }
}

int sendAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnSent) {
    // The copy takes all the advancing, so the caller's vectors are unchanged afterwards.
    Vectors rest(pVectors, nCount);
    return io::sendAllOf(nFd, rest, end, pnSent);
}

int receiveAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnGot) {
    Vectors rest(pVectors, nCount);
    std::size_t nGot = 0;
    int nError = io::receiveOf(nFd, rest, end, true, nGot);
    // Reported on failure as well, so a caller can tell how much of its buffers was filled before
    // the error.
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

} // namespace detail
} // namespace KovaNet
