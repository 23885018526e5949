/*
 * Wraps socket calls so that descriptors are created close-on-exec and signals do not end an
 * accept or a poll early; the poll measures its remaining time with monotonicMs, which clock
 * changes do not set back.
 */
#include "platform/SocketOps.hpp"

#include <cerrno>
#include <ctime>

namespace KovaNet {
namespace detail {

Descriptor openSocket(int nDomain, int nType, int nProtocol) {
    return Descriptor(::socket(nDomain, nType | SOCK_CLOEXEC, nProtocol));
}

int acceptClient(int nListener, sockaddr* pPeer, socklen_t* pLength, bool bNonBlocking) {
    int nFlags = SOCK_CLOEXEC | (bNonBlocking ? SOCK_NONBLOCK : 0);
    // accept4 takes the buffer size from *pLength and may overwrite it, so each retry starts from
    // the caller's value.
    socklen_t nLength = pLength ? *pLength : 0;
    for (;;) {
        if (pLength) {
            *pLength = nLength;
        }
        int nFd = ::accept4(nListener, pPeer, pLength, nFlags);
        if (nFd >= 0 || errno != EINTR) {
            return nFd;
        }
    }
}

long long monotonicMs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int pollResumed(pollfd* pFds, nfds_t nCount, int nTimeoutMs) {
    long long nEnd = nTimeoutMs < 0 ? 0 : monotonicMs() + nTimeoutMs;
    int nLeft = nTimeoutMs;
    for (;;) {
        int n = ::poll(pFds, nCount, nLeft);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
        // A 500 ms wait interrupted after 200 ms resumes with 300; once the end has passed, 0
        // makes one last poll without waiting.
        if (nTimeoutMs >= 0) {
            long long nRest = nEnd - monotonicMs();
            nLeft = nRest > 0 ? static_cast<int>(nRest) : 0;
        }
    }
}

} // namespace detail
} // namespace KovaNet
