// The byte loops that the stream transports (TCP and local pipe connections) share: send all,
// receive all or the first arrival, peek. Interrupted calls are repeated, so a signal handled
// by the process never cuts a message short.
#pragma once

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

// Sends bufLen bytes; 0 on success, else the errno of the failed send. MSG_NOSIGNAL: a peer
// that has gone away is reported as EPIPE, never as SIGPIPE.
inline int sendAll(int nDescriptor, const char* buf, long bufLen) {
    long nSent = 0;
    while (nSent < bufLen) {
        ssize_t n =
            ::send(nDescriptor, buf + nSent, static_cast<size_t>(bufLen - nSent), MSG_NOSIGNAL);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        nSent += n;
    }
    return 0;
}

// Receives toRead bytes (with bWaitForAll) or what the first successful call brings; the
// count, or -1 with *error set (ENOTCONN when the peer closed, even after some bytes).
// EMSGSIZE is not final: the call is repeated, and *error keeps the code.
inline long receiveBytes(int nDescriptor, char* bufPtr, long toRead, long* error,
                         bool bWaitForAll) {
    long nReceived = 0;
    while (nReceived < toRead) {
        ssize_t n =
            ::recv(nDescriptor, bufPtr + nReceived, static_cast<size_t>(toRead - nReceived), 0);
        if (n == -1) {
            int nError = errno;
            if (nError == EINTR) {
                continue;
            }
            *error = nError;
            if (nError == EMSGSIZE) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            *error = ENOTCONN;
            return -1;
        }
        nReceived += n;
        if (!bWaitForAll) {
            break;
        }
    }
    return nReceived;
}

// Copies up to nSize waiting bytes without consuming them; nSize becomes the count. False
// when nothing was copied (the peer closed, or an error, which goes to nErrorCode).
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
