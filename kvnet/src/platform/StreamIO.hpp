// What the blocking stream transports (TCP and local pipe connections) call to move bytes:
// send all, receive all or the first arrival (over the layer's one loop of each), peek.
// Interrupted calls are repeated, so a signal handled by the process never cuts a message short.
#pragma once

#include "platform/Io.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

// Sends bufLen bytes; 0 on success, else the errno of the failed send. MSG_NOSIGNAL: a peer
// that has gone away is reported as EPIPE, never as SIGPIPE.
// A blocking connection's send: every byte, or the errno that stopped it.
inline int sendAll(int nDescriptor, const char* buf, long bufLen) {
    return bufLen > 0 ? sendAll(nDescriptor, buf, static_cast<std::size_t>(bufLen), IoEnd::never())
                      : 0;
}

// A blocking connection's receive: toRead bytes (or, unless bWaitForAll, what the first
// arrival brings), or -1 with *error set (ENOTCONN at the end of the peer's stream).
inline long receiveBytes(int nDescriptor, char* bufPtr, long toRead, long* error,
                         bool bWaitForAll) {
    std::size_t nGot = 0;
    std::size_t nSize = toRead > 0 ? static_cast<std::size_t>(toRead) : 0;
    int nError = bWaitForAll ? receiveAll(nDescriptor, bufPtr, nSize, IoEnd::never(), &nGot)
                             : receiveSome(nDescriptor, bufPtr, nSize, IoEnd::never(), nGot);
    if (nError != 0) {
        *error = nError;
        return -1;
    }
    return static_cast<long>(nGot);
}

inline bool peekBytes(int nDescriptor, void* pBuffer, int& nSize, int& nErrorCode) {
    ssize_t n;
    do {
        n = ::recv(nDescriptor, pBuffer, nSize > 0 ? static_cast<size_t>(nSize) : 0, MSG_PEEK);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        nErrorCode = errno;
        nSize = 0;
        return false;
    }
    nSize = static_cast<int>(n);
    return n != 0;
}

} // namespace detail
} // namespace KovaNet
