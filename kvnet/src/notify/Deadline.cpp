#include "notify/Deadline.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

int Deadline::left() const {
    auto nLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
    return nLeft <= 0 ? 0 : static_cast<int>((nLeft + 999) / 1000);
}

int waitFor(int nDescriptor, short nEvents, const Deadline& deadline) {
    for (;;) {
        int nLeft = deadline.left();
        if (nLeft == 0) {
            return ETIMEDOUT;
        }
        pollfd pfd = {nDescriptor, nEvents, 0};
        int n = ::poll(&pfd, 1, nLeft);
        if (n > 0) {
            return 0;
        }
        if (n == -1 && errno != EINTR) {
            return errno;
        }
    }
}

int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent) {
    size_t nSent = 0;
    size_t nIgnored = 0;
    size_t& nSentOut = pnSent ? *pnSent : nIgnored;
    nSentOut = 0;
    while (nSent < nSize) {
        ssize_t n = ::send(nDescriptor, pData + nSent, nSize - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            nSent += static_cast<size_t>(n);
            nSentOut = nSent;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        int nError = waitFor(nDescriptor, POLLOUT, deadline);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot) {
    for (;;) {
        ssize_t n = ::recv(nDescriptor, pData + nGot, nSize - nGot, MSG_DONTWAIT);
        if (n > 0) {
            nGot += static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) {
            return ENOTCONN;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        int nError = waitFor(nDescriptor, POLLIN, deadline);
        if (nError != 0) {
            return nError;
        }
    }
}

int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot) {
    while (nGot < nSize) {
        int nError = recvSomeBefore(nDescriptor, pData, nSize, deadline, nGot);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

} // namespace detail
} // namespace KovaNet
