#include "platform/Socket.hpp"

#include "platform/SocketOps.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>

namespace KovaNet {
namespace detail {

namespace {

int setIntOption(int nFd, int nLevel, int nName, int nValue) {
    return ::setsockopt(nFd, nLevel, nName, &nValue, sizeof nValue) == 0 ? 0 : errno;
}

// What is left of a limit that ends at nEndMs, 0 once passed; -1 without a limit.
int leftOf(long long nEndMs) {
    if (nEndMs < 0) {
        return -1;
    }
    long long nLeft = nEndMs - monotonicMs();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// Waits for a connect in progress to end: its outcome, or ETIMEDOUT.
int finishConnect(int nFd, long long nEndMs) {
    pollfd pfd = {nFd, POLLOUT, 0};
    int nLeft = leftOf(nEndMs);
    if (nLeft == 0) {
        return ETIMEDOUT;
    }
    int n = pollFor(&pfd, 1, nLeft);
    if (n < 0) {
        return errno;
    }
    if (n == 0) {
        return ETIMEDOUT;
    }
    int nError = 0;
    int nRc = pendingError(nFd, nError);
    return nRc != 0 ? nRc : nError;
}

} // namespace

int setNoDelay(int nFd) {
    return setIntOption(nFd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int setQuickAck(int nFd) {
    return setIntOption(nFd, IPPROTO_TCP, TCP_QUICKACK, 1);
}

int setReuseAddress(int nFd) {
    return setIntOption(nFd, SOL_SOCKET, SO_REUSEADDR, 1);
}

int setBroadcast(int nFd) {
    return setIntOption(nFd, SOL_SOCKET, SO_BROADCAST, 1);
}

int setSendBuffer(int nFd, int nBytes) {
    return setIntOption(nFd, SOL_SOCKET, SO_SNDBUF, nBytes);
}

int setReceiveBuffer(int nFd, int nBytes) {
    return setIntOption(nFd, SOL_SOCKET, SO_RCVBUF, nBytes);
}

int setSendTimeout(int nFd, long nMilliseconds) {
    timeval tv{};
    tv.tv_sec = nMilliseconds / 1000;
    tv.tv_usec = (nMilliseconds % 1000) * 1000;
    return ::setsockopt(nFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

int isNonBlocking(int nFd, bool& bNonBlocking) {
    int nFlags = ::fcntl(nFd, F_GETFL);
    if (nFlags == -1) {
        return errno;
    }
    bNonBlocking = (nFlags & O_NONBLOCK) != 0;
    return 0;
}

int setNonBlocking(int nFd, bool bNonBlocking) {
    int nFlags = ::fcntl(nFd, F_GETFL);
    if (nFlags == -1) {
        return errno;
    }
    int nWanted = bNonBlocking ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    if (nWanted == nFlags) {
        return 0;
    }
    return ::fcntl(nFd, F_SETFL, nWanted) == 0 ? 0 : errno;
}

int pendingError(int nFd, int& nError) {
    nError = 0;
    socklen_t nLength = sizeof nError;
    return ::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) == 0 ? 0 : errno;
}

int peerCredentials(int nFd, ucred& credentials) {
    std::memset(&credentials, 0, sizeof credentials);
    socklen_t nLength = sizeof credentials;
    return ::getsockopt(nFd, SOL_SOCKET, SO_PEERCRED, &credentials, &nLength) == 0 ? 0 : errno;
}

int peerGroups(int nFd, std::vector<gid_t>& groups) {
#ifdef SO_PEERGROUPS
    groups.resize(64);
    // The count grows between calls only when the peer's groups are many: a few tries.
    for (int nTry = 0; nTry < 4; ++nTry) {
        socklen_t nLength = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(nFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &nLength) == 0) {
            groups.resize(nLength / sizeof(gid_t));
            return 0;
        }
        if (errno != ERANGE) {
            int nError = errno;
            groups.clear();
            return nError;
        }
        groups.resize(nLength / sizeof(gid_t) + 1);
    }
    groups.clear();
    return ERANGE;
#else
    (void)nFd;
    groups.clear();
    return ENOPROTOOPT;
#endif
}

int duplicate(int nFd, Descriptor& copy) {
    copy.reset(::fcntl(nFd, F_DUPFD_CLOEXEC, 0));
    return copy.valid() ? 0 : errno;
}

int parseBindAddress(const char* pszText, in_addr& address) {
    if (!pszText) {
        return EADDRNOTAVAIL;
    }
    if (std::strcmp(pszText, "*") == 0) {
        address.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    return ::inet_pton(AF_INET, pszText, &address) == 1 ? 0 : EADDRNOTAVAIL;
}

int makeBindAddress(const char* pszText, int nPort, sockaddr_in& address) {
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort & 0xFFFF));
    return parseBindAddress(pszText, address.sin_addr);
}

int bindTo(int nFd, const sockaddr_in& address) {
    return ::bind(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                         : errno;
}

int bindTo(int nFd, const sockaddr_un& address, socklen_t nLength) {
    return ::bind(nFd, reinterpret_cast<const sockaddr*>(&address), nLength) == 0 ? 0 : errno;
}

int listenOn(int nFd, int nBacklog) {
    return ::listen(nFd, nBacklog) == 0 ? 0 : errno;
}

int localAddress(int nFd, sockaddr_in& address) {
    std::memset(&address, 0, sizeof address);
    socklen_t nLength = sizeof address;
    return ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) == 0 ? 0 : errno;
}

int acceptConnection(int nListener, Descriptor& client, sockaddr* pPeer, socklen_t* pLength,
                     bool bNonBlocking) {
    int nFd = acceptClient(nListener, pPeer, pLength, bNonBlocking);
    if (nFd < 0) {
        int nError = errno;
        client.reset();
        return nError;
    }
    client.reset(nFd);
    return 0;
}

int connectPending(int nFd, int nTimeoutMs) {
    pollfd pfd = {nFd, POLLOUT, 0};
    // A signal does not end the wait early (pollFor resumes it within the time).
    int n = pollFor(&pfd, 1, nTimeoutMs);
    if (n < 0) {
        return errno;
    }
    if (n == 0) {
        return ETIMEDOUT;
    }
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
        return 0;
    }
    int nError = 0;
    int nRc = pendingError(nFd, nError);
    return nRc != 0 ? nRc : (nError != 0 ? nError : ECONNREFUSED);
}

int connectWithin(int nFd, const sockaddr_in& address, int nTimeoutMs) {
    long long nEndMs = nTimeoutMs > 0 ? monotonicMs() + nTimeoutMs : -1;
    // A blocking connect waits no longer than the send time-out and then goes on in the
    // background (EINPROGRESS), as a non-blocking one does at once: either way the rest of
    // the limit is waited for below, and the socket's mode is never switched.
    if (nEndMs >= 0) {
        int nError = setSendTimeout(nFd, nTimeoutMs);
        if (nError != 0) {
            return nError;
        }
    }
    int nError = connectOnce(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Interrupted, the connect goes on in the background: its outcome is waited for too.
    if (nError == EINPROGRESS || nError == EINTR) {
        nError = finishConnect(nFd, nEndMs);
    }
    if (nEndMs >= 0) {
        // Writes of the connection are not bounded by the connect's limit, whatever the outcome.
        int nClear = setSendTimeout(nFd, 0);
        if (nError == 0) {
            nError = nClear;
        }
    }
    return nError;
}

int connectWithin(int nFd, const sockaddr_un& address, socklen_t nLength, int nTimeoutMs) {
    long long nEndMs = nTimeoutMs > 0 ? monotonicMs() + nTimeoutMs : -1;
    int nError = 0;
    for (;;) {
        if (nEndMs >= 0) {
            int nLeft = leftOf(nEndMs);
            if (nLeft == 0) {
                nError = ETIMEDOUT;
                break;
            }
            setSendTimeout(nFd, nLeft);
        }
        nError = connectOnce(nFd, reinterpret_cast<const sockaddr*>(&address), nLength);
        // Interrupted, or the time-out ran out (which the next turn reports as ETIMEDOUT); a
        // non-blocking socket's EAGAIN comes at once and would only spin.
        bool bNonBlocking = true;
        if (nError == EINTR || (nEndMs >= 0 && nError == EAGAIN &&
                                isNonBlocking(nFd, bNonBlocking) == 0 && !bNonBlocking)) {
            continue;
        }
        break;
    }
    if (nEndMs >= 0) {
        // Writes of the connection are not bounded by the connect's limit, whatever the outcome.
        setSendTimeout(nFd, 0);
    }
    return nError;
}

} // namespace detail
} // namespace KovaNet
