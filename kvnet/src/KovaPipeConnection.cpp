#include "KovaPipeConnection.hpp"

#include "platform/PipeAddress.hpp"
#include "platform/Socket.hpp"
#include "platform/StreamIO.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <new>
#include <sys/un.h>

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
        detail::closeDescriptor(nDescriptor);
        throw;
    }
}

KovaPipeConnection::~KovaPipeConnection() {
    KovaPipeConnection::disconnect();
}

void KovaPipeConnection::closeSocket() {
    if (m_pipeHandle) {
        detail::closeDescriptor(descriptorOf(m_pipeHandle));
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
        detail::Descriptor socket;
        int nError = detail::openSocket(AF_UNIX, SOCK_STREAM, socket);
        if (nError != 0) {
            throw KovaException("KovaPipeConnection::establish: pipe creation failed.", nError);
        }
        try {
            m_pipeHandle = new int(socket.get());
        } catch (const std::bad_alloc&) {
            throw KovaException("KovaPipeConnection::establish: pipe creation failed.", ENOMEM);
        }
        // The handle owns it from here on (closeSocket closes it).
        const int nDescriptor = socket.release();
        nError = detail::connectWithin(nDescriptor, address, static_cast<socklen_t>(nAddressLength),
                                       m_nConnectTimeoutMs);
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
    // Tested after establishing, so even an empty transfer opens the connection, and it reports no
    // error.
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

// On entry nSize is the number of bytes wanted. False does not by itself mean failure: a size of
// zero or less gives false with nErrorCode 0.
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
