// Sockets, wrapped once: opening (always close-on-exec), options, IPv4 bind addresses, bind,
// listen, names, accept and connect within a deadline. Every call returns 0 or the errno of
// what failed and never throws; an interrupted call is repeated unless noted.
#pragma once

#include "platform/Descriptor.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace KovaNet {
namespace detail {

// socket() with SOCK_CLOEXEC added to nType (which may carry SOCK_NONBLOCK). Inline, as the
// connect below: a notification opens and connects one each.
inline int openSocket(int nDomain, int nType, Descriptor& socket) {
    socket.reset(::socket(nDomain, nType | SOCK_CLOEXEC, 0));
    return socket.valid() ? 0 : errno;
}

// ---- options ---------------------------------------------------------------------------------
int setNoDelay(int nFd);                         // TCP_NODELAY: each small write goes at once
int setQuickAck(int nFd);                        // TCP_QUICKACK: acknowledge the next data at once
int setReuseAddress(int nFd);                    // SO_REUSEADDR: listen again over TIME_WAIT
int setBroadcast(int nFd);                       // SO_BROADCAST: a broadcast address may be sent to
int setSendBuffer(int nFd, int nBytes);          // SO_SNDBUF
int setReceiveBuffer(int nFd, int nBytes);       // SO_RCVBUF
int setSendTimeout(int nFd, long nMilliseconds); // SO_SNDTIMEO, 0: none
int setNonBlocking(int nFd, bool bNonBlocking);  // O_NONBLOCK on or off, other flags kept
int isNonBlocking(int nFd, bool& bNonBlocking);
// The pending error of the socket (SO_ERROR), read and cleared: nError is 0 or an errno.
int pendingError(int nFd, int& nError);
// The credentials of a local peer as they were at connect (SO_PEERCRED).
int peerCredentials(int nFd, ucred& credentials);
// The supplementary groups of a local peer (SO_PEERGROUPS); ENOPROTOOPT where unknown.
int peerGroups(int nFd, std::vector<gid_t>& groups);
// A second, close-on-exec descriptor of the same socket.
int duplicate(int nFd, Descriptor& copy);

// ---- IPv4 addresses --------------------------------------------------------------------------
// The address a server binds to: "*" is every address, else strictly dotted decimal text
// (four numbers 0-255, nothing before or after). Anything else is EADDRNOTAVAIL, as the bind
// of a malformed address would be: it is never taken as the broadcast address.
int parseBindAddress(const char* pszText, in_addr& address);
// The bind address and port (its low 16 bits) as one socket address.
int makeBindAddress(const char* pszText, int nPort, sockaddr_in& address);

// ---- bind, listen, names ---------------------------------------------------------------------
int bindTo(int nFd, const sockaddr_in& address);
int bindTo(int nFd, const sockaddr_un& address, socklen_t nLength);
int listenOn(int nFd, int nBacklog);
int localAddress(int nFd, sockaddr_in& address); // getsockname
// SHUT_RD, SHUT_WR or SHUT_RDWR.
inline int shutdownSocket(int nFd, int nHow) {
    return ::shutdown(nFd, nHow) == 0 ? 0 : errno;
}

// ---- accept ----------------------------------------------------------------------------------
// accept4(), close-on-exec and non-blocking when asked; pPeer/pLength may be null. The
// accepted socket is owned by client. What a failure means to the caller: acceptAction().
int acceptConnection(int nListener, Descriptor& client, sockaddr* pPeer, socklen_t* pLength,
                     bool bNonBlocking);

// ---- connect ---------------------------------------------------------------------------------
// Connects within nTimeoutMs (<= 0: no limit): ETIMEDOUT once the time is up. The socket's
// blocking mode is left as it is; with a limit, a blocking connect is bounded with a send
// time-out, which is cleared afterwards (two system calls around the connect, none to change
// the mode). On TCP a connect still in progress (a non-blocking socket, or a blocking one
// whose time-out passed or that a signal interrupted) is waited for writable within the rest
// of the limit and its SO_ERROR taken. On a local socket (whose non-blocking connect to a full
// queue fails at once instead of waiting) only a blocking connect waits. A signal never cuts
// the connect short.
int connectWithin(int nFd, const sockaddr_in& address, int nTimeoutMs);
int connectWithin(int nFd, const sockaddr_un& address, socklen_t nLength, int nTimeoutMs);
// One connect() as the socket's mode makes it: EINPROGRESS/EAGAIN are left to the caller.
inline int connectOnce(int nFd, const sockaddr* pAddress, socklen_t nLength) {
    return ::connect(nFd, pAddress, nLength) == 0 ? 0 : errno;
}
// The outcome of a non-blocking TCP connect that connectOnce left in progress, within
// nTimeoutMs (> 0): 0, ETIMEDOUT or the connect's errno. The socket stays non-blocking; its
// pending error is asked for only when the wait says that the connect failed.
int connectPending(int nFd, int nTimeoutMs);

} // namespace detail
} // namespace KovaNet
