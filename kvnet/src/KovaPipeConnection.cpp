#include "KovaPipeConnection.hpp"

#include "KovaException.hpp"
#include "KovaPipeServer.hpp"

#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::KovaException;

namespace {

constexpr long kNotConnected = ENOTCONN;

inline int descriptorOf(void* pHandle) {
    return *static_cast<int*>(pHandle);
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
        int nRc = KovaPipeServer::makePipeAddress(m_sPipeName, address, nAddressLength);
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
        if (::connect(nDescriptor, reinterpret_cast<struct sockaddr*>(&address),
                      static_cast<socklen_t>(nAddressLength)) != 0) {
            int nError = errno;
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
    int nDescriptor = descriptorOf(m_pipeHandle);
    long nSent = 0;
    while (nSent < bufLen) {
        // A peer that has gone must come back as EPIPE, not as a signal that ends the process.
        ssize_t n =
            ::send(nDescriptor, buf + nSent, static_cast<size_t>(bufLen - nSent), MSG_NOSIGNAL);
        if (n < 0) {
            *error = errno;
            return 0;
        }
        nSent += n;
    }
    return nSent;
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
    int nDescriptor = descriptorOf(m_pipeHandle);
    long nReceived = 0;
    for (;;) {
        ssize_t n =
            ::recv(nDescriptor, bufPtr + nReceived, static_cast<size_t>(toRead - nReceived), 0);
        if (n < 0) {
            int nError = errno;
            *error = nError;
            if (nError == EMSGSIZE) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            *error = kNotConnected;
            return -1;
        }
        nReceived += n;
        if (!bWaitForAll || nReceived >= toRead) {
            return nReceived;
        }
    }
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
    ssize_t n = ::recv(descriptorOf(m_pipeHandle), pBuffer, static_cast<size_t>(nSize), MSG_PEEK);
    if (n < 0) {
        nErrorCode = errno;
        nSize = 0;
        return false;
    }
    nSize = static_cast<int>(n);
    return n != 0;
}

} // namespace KovaNet
