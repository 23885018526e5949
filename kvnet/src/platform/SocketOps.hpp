// The system calls every server and the sink make on sockets, wrapped once: sockets are always
// opened close-on-exec, interrupted calls are repeated, and a wait's time-out is kept across
// interruptions.
#pragma once

#include "platform/Descriptor.hpp"

#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

// socket() with SOCK_CLOEXEC added; an invalid descriptor with errno set on failure.
Descriptor openSocket(int nDomain, int nType, int nProtocol = 0);

// accept4() close-on-exec (and non-blocking when asked), repeated on EINTR; the descriptor or
// -1 with errno set.
int acceptClient(int nListener, sockaddr* pPeer, socklen_t* pLength, bool bNonBlocking);

// poll() repeated on EINTR with what is left of nTimeoutMs (-1: no limit); as poll returns.
// Without bResume an interrupted poll returns -1 with EINTR, for a caller that keeps its own
// end (no clock is read here then).
int pollResumed(pollfd* pFds, nfds_t nCount, int nTimeoutMs); // pollFor's resuming loop
inline int pollFor(pollfd* pFds, nfds_t nCount, int nTimeoutMs, bool bResume = true) {
    return bResume ? pollResumed(pFds, nCount, nTimeoutMs) : ::poll(pFds, nCount, nTimeoutMs);
}

// Milliseconds of the monotonic clock.
long long monotonicMs();

// The monotonic clock, which the steady clock reads, read without the library's layer over it.
inline std::chrono::steady_clock::time_point steadyNow() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace detail
} // namespace KovaNet
