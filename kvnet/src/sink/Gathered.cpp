/*
 * Lets a callback read a message that is already in memory while its replies go straight to the
 * peer's socket. Receive and peek are served from GatheredBytes, whose position only receive
 * advances; transfer goes through sendBounded, which charges its waiting to the connection's own
 * copy of the time budget. The TCP and pipe connections borrow the descriptor in a heap cell of
 * their base class, and detach frees that cell without closing the descriptor. Once detached,
 * transfer, receive and peekBytes fall through to the base class.
 */
#include "sink/Gathered.hpp"

#include "platform/SocketOps.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <typeinfo>

namespace KovaNet {
namespace detail {

long GatheredBytes::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    if (toRead <= 0) {
        return 0;
    }
    // Needs m_nPosition to be no greater than the size, because the subtraction is unsigned and
    // would wrap.
    std::size_t nLeft = m_sBytes.size() - m_nPosition;
    std::size_t nWanted = static_cast<std::size_t>(toRead);
    // With 10 bytes left, a request for 16 fails under bWaitForAll and drops the 10; without it
    // the same request returns 10.
    if (nLeft == 0 || (bWaitForAll && nLeft < nWanted)) {
        // As a stream whose peer closed: what there was is consumed, then the end.
        m_nPosition = m_sBytes.size();
        *error = ENOTCONN;
        return -1;
    }
    std::size_t nTaken = nLeft < nWanted ? nLeft : nWanted;
    std::memcpy(bufPtr, m_sBytes.data() + m_nPosition, nTaken);
    m_nPosition += nTaken;
    return static_cast<long>(nTaken);
}

// Fewer bytes than asked for still count as success; false means that none are left or that nSize
// was not positive. nErrorCode stays as the caller set it.
bool GatheredBytes::peek(void* pBuffer, int& nSize, int& nErrorCode) const {
    std::size_t nLeft = m_sBytes.size() - m_nPosition;
    std::size_t nWanted = nSize > 0 ? static_cast<std::size_t>(nSize) : 0;
    std::size_t nTaken = nLeft < nWanted ? nLeft : nWanted;
    if (nTaken > 0) {
        std::memcpy(pBuffer, m_sBytes.data() + m_nPosition, nTaken);
    }
    nSize = static_cast<int>(nTaken);
    (void)nErrorCode;
    return nTaken != 0;
}

// Returns 0 once everything is sent, else an errno value, by which time part of the buffer may
// already be out. Sends never block; only the time spent in poll on a full socket buffer uses up
// the budget.
int sendBounded(int nFd, const char* buf, long bufLen, WriteBudget& budget) {
    long nSent = 0;
    while (nSent < bufLen) {
        // Tested before each send, so closing also stops a transfer to a peer that reads fast
        // enough that this loop never polls.
        if (budget.pClosing && budget.pClosing->load()) {
            return ESHUTDOWN;
        }
        ssize_t n = ::send(nFd, buf + nSent, static_cast<std::size_t>(bufLen - nSent),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            nSent += n;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        // A spent budget still lets through sends that need no wait; only a full socket buffer
        // fails here.
        if (budget.nLeftMs <= 0) {
            return EAGAIN;
        }
        pollfd fds[2] = {{nFd, POLLOUT, 0}, {budget.nWakeFd, POLLIN, 0}};
        long long nStart = monotonicMs();
        int nReady = pollFor(fds, budget.nWakeFd >= 0 ? 2 : 1, budget.nLeftMs);
        long long nSpent = monotonicMs() - nStart;
        // Capped at what is left, so the budget never drops below 0, which poll would take as no
        // limit: with 50 ms left and 53 measured, 50 is taken.
        budget.nLeftMs -= static_cast<int>(std::min<long long>(nSpent, budget.nLeftMs));
        if (nReady < 0) {
            return errno;
        }
        // A wake wins even when the socket has become writable in the same poll.
        if (budget.nWakeFd >= 0 && fds[1].revents != 0) {
            return ESHUTDOWN;
        }
        if (nReady == 0) {
            budget.nLeftMs = 0;
            return EAGAIN;
        }
    }
    return 0;
}

// ---- TCP -----------------------------------------------------------------------------------

GatheredSocketConnection::GatheredSocketConnection(int nFd, KovaServerSocket* pServer,
                                                   bool bLocalAccess, std::string sBytes,
                                                   std::size_t nPosition, PeerWrites eWrites,
                                                   const WriteBudget& budget)
    : KovaSocketConnection(-1, KovaString(), pServer, false), m_bytes(std::move(sBytes), nPosition),
      m_eWrites(eWrites), m_budget(budget) {
    // Given after construction, so that no socket option is set unless the callback writes.
    *m_pClient = nFd;
    setLocalAccess(bLocalAccess);
}

// Empties the cell before the base destructor runs, so the base finds no descriptor there.
GatheredSocketConnection::~GatheredSocketConnection() {
    detach();
}

// A repeated call, as when the destructor follows disconnect(), does nothing because the pointer
// is already null.
void GatheredSocketConnection::detach() {
    delete m_pClient;
    m_pClient = nullptr;
}

void GatheredSocketConnection::disconnect() {
    detach();
    cleanup();
}

long GatheredSocketConnection::transfer(const char* buf, long bufLen, long* error) {
    if (!m_pClient) {
        return KovaSocketConnection::transfer(buf, bufLen, error);
    }
    *error = 0;
    if (bufLen <= 0) {
        return 0;
    }
    // Looks to the callback like a peer that has gone away; nothing is sent.
    if (m_eWrites == PeerWrites::Refused) {
        *error = EPIPE;
        return -1;
    }
    // Turns off the delay that TCP may add to small writes. Done on the first write only, since
    // the option stays with the socket; its result is ignored because the data can be sent without
    // it.
    if (!m_bNoDelay) {
        int nOn = 1;
        ::setsockopt(*m_pClient, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        m_bNoDelay = true;
    }
    int nError = sendBounded(*m_pClient, buf, bufLen, m_budget);
    if (nError != 0) {
        *error = nError;
        return -1;
    }
    return bufLen;
}

long GatheredSocketConnection::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    if (!m_pClient) {
        return KovaSocketConnection::receive(bufPtr, toRead, error, bWaitForAll);
    }
    *error = 0;
    return m_bytes.receive(bufPtr, toRead, error, bWaitForAll);
}

bool GatheredSocketConnection::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    if (!m_pClient) {
        return KovaSocketConnection::peekBytes(pBuffer, nSize, nErrorCode);
    }
    // Cleared first, so an exhausted message gives false with code 0, as a closed peer does in the
    // stream peek.
    nErrorCode = 0;
    return m_bytes.peek(pBuffer, nSize, nErrorCode);
}

// Named from the base type, so code that checks the class name sees an ordinary socket connection.
KovaString GatheredSocketConnection::getClassName() const {
    return normalizeClassName(typeid(KovaSocketConnection).name());
}

// ---- Pipe ----------------------------------------------------------------------------------

GatheredPipeConnection::GatheredPipeConnection(int nFd, unsigned int iAccessRights,
                                               std::string sBytes, std::size_t nPosition,
                                               PeerWrites eWrites, const WriteBudget& budget)
    : KovaPipeConnection(nullptr, iAccessRights), m_bytes(std::move(sBytes), nPosition),
      m_eWrites(eWrites), m_budget(budget) {
    // The loop keeps owning the descriptor: the base must not take it (it would close it
    // when its cell cannot be allocated), so the cell is made here.
    m_pipeHandle = new int(nFd);
    setLocalAccess(true);
}

GatheredPipeConnection::~GatheredPipeConnection() {
    detach();
}

void GatheredPipeConnection::detach() {
    // Cast back to the type it was allocated with, as deleting through an untyped pointer is
    // undefined.
    delete static_cast<int*>(m_pipeHandle);
    m_pipeHandle = nullptr;
}

void GatheredPipeConnection::disconnect() {
    detach();
    cleanup();
}

// Failure returns 0 here, not -1 as in the TCP class, so only *error tells a failed send from an
// empty one.
long GatheredPipeConnection::transfer(const char* buf, long bufLen, long* error) {
    if (!m_pipeHandle) {
        return KovaPipeConnection::transfer(buf, bufLen, error);
    }
    *error = 0;
    if (bufLen <= 0) {
        return 0;
    }
    if (m_eWrites == PeerWrites::Refused) {
        *error = EPIPE;
        return 0;
    }
    int nError = sendBounded(*static_cast<int*>(m_pipeHandle), buf, bufLen, m_budget);
    if (nError != 0) {
        *error = nError;
        return 0;
    }
    return bufLen;
}

long GatheredPipeConnection::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    if (!m_pipeHandle) {
        return KovaPipeConnection::receive(bufPtr, toRead, error, bWaitForAll);
    }
    *error = 0;
    return m_bytes.receive(bufPtr, toRead, error, bWaitForAll);
}

bool GatheredPipeConnection::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    if (!m_pipeHandle) {
        return KovaPipeConnection::peekBytes(pBuffer, nSize, nErrorCode);
    }
    nErrorCode = 0;
    return m_bytes.peek(pBuffer, nSize, nErrorCode);
}

KovaString GatheredPipeConnection::getClassName() const {
    return normalizeClassName(typeid(KovaPipeConnection).name());
}

} // namespace detail
} // namespace KovaNet
