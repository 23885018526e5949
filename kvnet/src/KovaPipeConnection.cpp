#include "KovaPipeConnection.hpp"

#include "platform/PipeAddress.hpp"
#include "platform/StreamIO.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::KovaException;

namespace {

constexpr long kNotConnected = ENOTCONN;

inline int descriptorOf(void* pHandle) {
    return *static_cast<int*>(pHandle);
}

void setSendTimeout(int nDescriptor, long nMilliseconds) {
    timeval tv{};
    tv.tv_sec = nMilliseconds / 1000;
    tv.tv_usec = (nMilliseconds % 1000) * 1000;
    ::setsockopt(nDescriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A non-blocking connect to a Unix socket whose queue is full fails at once, so a bounded one
// blocks with a send time-out, which the kernel applies to the wait for room in the queue.
int connectWithin(int nDescriptor, const sockaddr_un& address, unsigned int nAddressLength,
                  int nTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (nTimeoutMs > 0) {
            long nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (nLeft <= 0) {
                return ETIMEDOUT;
            }
            setSendTimeout(nDescriptor, nLeft);
        }
        if (::connect(nDescriptor, reinterpret_cast<const sockaddr*>(&address),
                      static_cast<socklen_t>(nAddressLength)) == 0) {
            break;
        }
        int nError = errno;
        // Interrupted, or the time-out ran out (which the loop turns into ETIMEDOUT).
        if (nError == EINTR || (nTimeoutMs > 0 && nError == EAGAIN)) {
            continue;
        }
        return nError;
    }
    if (nTimeoutMs > 0) {
        // Writes of the connection are not bounded by the connect's time-out.
        setSendTimeout(nDescriptor, 0);
    }
    return 0;
}

} // namespace

KovaPipeConnection::KovaPipeConnection(const KovaString& sPipeName)
    : KovaConnection(), m_sPipeName(sPipeName), m_pipeHandle(nullptr), m_iAccessRights(1) {}

KovaPipeConnection::KovaPipeConnection(void* pPipeHandle, unsigned int iAccessRights)
    : KovaConnection(), m_pipeHandle(nullptr), m_iAccessRights(iAccessRights) {
    if (!pPipeHandle || *static_cast<int*>(pPipeHandle) < 0) {
        return;
    }
    int nDescriptor = *static_cast<int*>(pPipeHandle);
    try {
        m_pipeHandle = new int(nDescriptor);
    } catch (...) {
        // The descriptor is ours from the call on, so it must not outlive a failed construction.
        ::close(nDescriptor);
        throw;
    }
}

KovaPipeConnection::~KovaPipeConnection() {
    KovaPipeConnection::disconnect();
}

void KovaPipeConnection::closeSocket() {
    if (m_pipeHandle) {
        ::close(descriptorOf(m_pipeHandle));
        delete static_cast<int*>(m_pipeHandle);
        m_pipeHandle = nullptr;
    }
}

void KovaPipeConnection::disconnect() {
    closeSocket();
    cleanup();
}

unsigned int KovaPipeConnection::getAccessRights() const {
    return m_iAccessRights;
}

int KovaPipeConnection::establishImpl(KovaString& sExceptionMessage) {
    if (m_pipeHandle) {
        return 0;
    }
    try {
        struct sockaddr_un address;
        unsigned int nAddressLength = 0;
        int nRc = detail::makePipeAddress(m_sPipeName, address, nAddressLength);
        if (nRc != 0) {
            throw KovaException("KovaPipeConnection::establish: connection request failed.", nRc);
        }
        int nDescriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nDescriptor < 0) {
            int nError = errno;
            throw KovaException("KovaPipeConnection::establish: pipe creation failed.", nError);
        }
        try {
            m_pipeHandle = new int(nDescriptor);
        } catch (const std::bad_alloc&) {
            ::close(nDescriptor);
            throw KovaException("KovaPipeConnection::establish: pipe creation failed.", ENOMEM);
        }
        int nError = connectWithin(nDescriptor, address, nAddressLength, m_nConnectTimeoutMs);
        if (nError != 0) {
            throw KovaException("KovaPipeConnection::establish: connection request failed.",
                                nError);
        }
    } catch (const KovaException& e) {
        closeSocket();
        sExceptionMessage = e.getText();
        return e.getCode();
    }
    // A refused service request leaves the socket open: the peer has answered on it.
    if (!connectToServiceImpl()) {
        throw KovaException(
            "KovaConnection::connectToService: connection to remote service failed.", 0);
    }
    m_bConnected = true;
    initialize();
    return 0;
}

long KovaPipeConnection::transfer(const char* buf, long bufLen, long* error) {
    KovaString sIgnored;
    *error = establishImpl(sIgnored);
    if (*error != 0) {
        return 0;
    }
    if (!m_pipeHandle) {
        *error = kNotConnected;
        return 0;
    }
    if (bufLen <= 0) {
        return 0;
    }
    int nError = detail::sendAll(descriptorOf(m_pipeHandle), buf, bufLen);
    if (nError != 0) {
        *error = nError;
        return 0;
    }
    return bufLen;
}

long KovaPipeConnection::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    KovaString sIgnored;
    *error = establishImpl(sIgnored);
    if (*error != 0) {
        return 0;
    }
    if (!m_pipeHandle) {
        *error = kNotConnected;
        return 0;
    }
    if (toRead <= 0) {
        return 0;
    }
    return detail::receiveBytes(descriptorOf(m_pipeHandle), bufPtr, toRead, error, bWaitForAll);
}

bool KovaPipeConnection::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    KovaString sIgnored;
    nErrorCode = establishImpl(sIgnored);
    if (nErrorCode != 0) {
        return false;
    }
    if (!m_pipeHandle) {
        nErrorCode = ENOTCONN;
        nSize = 0;
        return false;
    }
    if (nSize <= 0) {
        // A negative size would become a huge length for recv.
        nSize = 0;
        return false;
    }
    return detail::peekBytes(descriptorOf(m_pipeHandle), pBuffer, nSize, nErrorCode);
}

} // namespace KovaNet
