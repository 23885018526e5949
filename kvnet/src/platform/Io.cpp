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

// The vectors still to move after nDone bytes of them moved: a copy, advanced in place. A few
// vectors are kept inline, so the common transfer allocates nothing.
class Remaining {
public:
    Remaining(const iovec* pVectors, int nCount) : m_nCount(static_cast<std::size_t>(nCount)) {
        if (m_nCount > kInline) {
            m_more.assign(pVectors, pVectors + nCount);
            m_pVectors = m_more.data();
        } else {
            std::copy(pVectors, pVectors + nCount, m_inline);
            m_pVectors = m_inline;
        }
        advance(0);
    }
    Remaining(const Remaining&) = delete;
    Remaining& operator=(const Remaining&) = delete;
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
    bool empty() const { return m_nFirst >= m_nCount; }
    iovec* data() { return m_pVectors + m_nFirst; }
    int count() const { return static_cast<int>(m_nCount - m_nFirst); }

private:
    static constexpr std::size_t kInline = 8;
    iovec m_inline[kInline];
    std::vector<iovec> m_more;
    iovec* m_pVectors = nullptr;
    std::size_t m_nCount;
    std::size_t m_nFirst = 0;
};

// One attempt at the rest: send for one vector, sendmsg for several; MSG_DONTWAIT when the
// transfer has an end (the loop waits for the socket itself).
IoResult sendRest(int nFd, Remaining& rest, const IoEnd& end) {
    int nFlags = MSG_NOSIGNAL | (end.limited() ? MSG_DONTWAIT : 0);
    if (rest.count() == 1) {
        const iovec& v = rest.data()[0];
        return resultOf(repeated([&] { return ::send(nFd, v.iov_base, v.iov_len, nFlags); }),
                        false);
    }
    msghdr header{};
    header.msg_iov = rest.data();
    header.msg_iovlen = static_cast<std::size_t>(rest.count());
    return resultOf(repeated([&] { return ::sendmsg(nFd, &header, nFlags); }), false);
}

IoResult receiveRest(int nFd, Remaining& rest, const IoEnd& end) {
    int nFlags = end.limited() ? MSG_DONTWAIT : 0;
    if (rest.count() == 1) {
        const iovec& v = rest.data()[0];
        return resultOf(repeated([&] { return ::recv(nFd, v.iov_base, v.iov_len, nFlags); }), true);
    }
    msghdr header{};
    header.msg_iov = rest.data();
    header.msg_iovlen = static_cast<std::size_t>(rest.count());
    return resultOf(repeated([&] { return ::recvmsg(nFd, &header, nFlags); }), true);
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

int sendAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnSent) {
    std::size_t nSent = 0;
    Remaining rest(pVectors, nCount);
    int nError = 0;
    while (!rest.empty()) {
        if (end.stopped()) {
            nError = ESHUTDOWN;
            break;
        }
        IoResult r = sendRest(nFd, rest, end);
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

int sendAll(int nFd, const void* pData, std::size_t nSize, const IoEnd& end, std::size_t* pnSent) {
    iovec v = {const_cast<void*>(pData), nSize};
    return sendAll(nFd, &v, 1, end, pnSent);
}

int receiveAll(int nFd, const iovec* pVectors, int nCount, const IoEnd& end, std::size_t* pnGot) {
    std::size_t nGot = 0;
    Remaining rest(pVectors, nCount);
    int nError = 0;
    while (!rest.empty()) {
        IoResult r = receiveRest(nFd, rest, end);
        if (r.bClosed) {
            nError = ENOTCONN;
            break;
        }
        if (r.nError == 0) {
            nGot += r.nBytes;
            rest.advance(r.nBytes);
            continue;
        }
        if (!r.wouldBlock() || (nError = afterWouldBlock(nFd, POLLIN, end)) != 0) {
            nError = r.wouldBlock() ? nError : r.nError;
            break;
        }
    }
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

int receiveAll(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end, std::size_t* pnGot) {
    iovec v = {pBuffer, nSize};
    return receiveAll(nFd, &v, 1, end, pnGot);
}

int receiveSome(int nFd, void* pBuffer, std::size_t nSize, const IoEnd& end, std::size_t& nGot) {
    iovec v = {pBuffer, nSize};
    Remaining rest(&v, 1);
    for (;;) {
        IoResult r = receiveRest(nFd, rest, end);
        if (r.bClosed) {
            return ENOTCONN;
        }
        if (r.nError == 0) {
            nGot += r.nBytes;
            return 0;
        }
        if (!r.wouldBlock()) {
            return r.nError;
        }
        int nError = afterWouldBlock(nFd, POLLIN, end);
        if (nError != 0) {
            return nError;
        }
    }
}

} // namespace detail
} // namespace KovaNet
