#include "platform/Io.hpp"

#include "platform/SocketOps.hpp"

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

long long endOf(int nTimeoutMs) {
    return nTimeoutMs < 0 ? -1 : monotonicMs() + nTimeoutMs;
}

int leftOf(long long nEndMs) {
    if (nEndMs < 0) {
        return -1;
    }
    long long nLeft = nEndMs - monotonicMs();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// The vectors still to move after nDone bytes of them moved: a copy, advanced in place.
class Remaining {
public:
    Remaining(const iovec* pVectors, int nCount) : m_copy(pVectors, pVectors + nCount) {}
    void advance(std::size_t nDone) {
        while (m_nFirst < m_copy.size() && nDone >= m_copy[m_nFirst].iov_len) {
            nDone -= m_copy[m_nFirst].iov_len;
            ++m_nFirst;
        }
        if (nDone > 0) {
            iovec& v = m_copy[m_nFirst];
            v.iov_base = static_cast<char*>(v.iov_base) + nDone;
            v.iov_len -= nDone;
        }
        // Empty vectors at the front move nothing.
        while (m_nFirst < m_copy.size() && m_copy[m_nFirst].iov_len == 0) {
            ++m_nFirst;
        }
    }
    bool empty() const { return m_nFirst >= m_copy.size(); }
    iovec* data() { return m_copy.data() + m_nFirst; }
    int count() const { return static_cast<int>(m_copy.size() - m_nFirst); }

private:
    std::vector<iovec> m_copy;
    std::size_t m_nFirst = 0;
};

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

int sendAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs, std::size_t* pnSent) {
    long long nEndMs = endOf(nTimeoutMs);
    std::size_t nSent = 0;
    Remaining rest(pVectors, nCount);
    rest.advance(0);
    int nError = 0;
    while (!rest.empty()) {
        IoResult r = writeVector(nFd, rest.data(), rest.count());
        if (r.nError == 0) {
            nSent += r.nBytes;
            rest.advance(r.nBytes);
            continue;
        }
        if (!r.wouldBlock()) {
            nError = r.nError;
            break;
        }
        int nLeft = leftOf(nEndMs);
        if (nLeft == 0 || (nError = waitFor(nFd, POLLOUT, nLeft)) != 0) {
            nError = nLeft == 0 ? ETIMEDOUT : nError;
            break;
        }
    }
    if (pnSent) {
        *pnSent = nSent;
    }
    return nError;
}

int sendAllWithin(int nFd, const void* pData, std::size_t nSize, int nTimeoutMs,
                  std::size_t* pnSent) {
    iovec v = {const_cast<void*>(pData), nSize};
    return sendAllWithin(nFd, &v, 1, nTimeoutMs, pnSent);
}

int receiveAllWithin(int nFd, const iovec* pVectors, int nCount, int nTimeoutMs,
                     std::size_t* pnGot) {
    long long nEndMs = endOf(nTimeoutMs);
    std::size_t nGot = 0;
    Remaining rest(pVectors, nCount);
    rest.advance(0);
    int nError = 0;
    while (!rest.empty()) {
        IoResult r = readVector(nFd, rest.data(), rest.count());
        if (r.bClosed) {
            nError = ENOTCONN;
            break;
        }
        if (r.nError == 0) {
            nGot += r.nBytes;
            rest.advance(r.nBytes);
            continue;
        }
        if (!r.wouldBlock()) {
            nError = r.nError;
            break;
        }
        int nLeft = leftOf(nEndMs);
        if (nLeft == 0 || (nError = waitFor(nFd, POLLIN, nLeft)) != 0) {
            nError = nLeft == 0 ? ETIMEDOUT : nError;
            break;
        }
    }
    if (pnGot) {
        *pnGot = nGot;
    }
    return nError;
}

int receiveAllWithin(int nFd, void* pBuffer, std::size_t nSize, int nTimeoutMs,
                     std::size_t* pnGot) {
    iovec v = {pBuffer, nSize};
    return receiveAllWithin(nFd, &v, 1, nTimeoutMs, pnGot);
}

} // namespace detail
} // namespace KovaNet
