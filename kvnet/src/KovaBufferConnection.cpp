#include "KovaBufferConnection.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace KovaNet {

namespace {

constexpr long kGrowthUnit = 8192;

} // namespace

KovaBufferConnection::KovaBufferConnection()
    : KovaConnection(true, KovaString()), m_pDataBuffer(nullptr), m_nBufferSize(0),
      m_nInIndex(-1), m_nOutIndex(-1) {}

KovaBufferConnection::KovaBufferConnection(void* pDataBuffer, int nSize,
                                           const KovaString& sClientName)
    : KovaConnection(false, sClientName), m_pDataBuffer(nullptr), m_nBufferSize(0),
      m_nInIndex(-1), m_nOutIndex(-1) {
    try {
        put(pDataBuffer, nSize);
    } catch (const KovaSupport::KovaException&) {
        m_nBufferSize = 0;
    }
}

KovaBufferConnection::~KovaBufferConnection() { std::free(m_pDataBuffer); }

void KovaBufferConnection::disconnect() {
    if (m_bConnected) {
        cleanup();
    }
}

long KovaBufferConnection::transfer(const char* buf, long bufLen, long* error) {
    *error = 0;
    if (bufLen < 0) {
        *error = EINVAL;
        return 0;
    }
    if (m_nOutIndex == -1 || m_nOutIndex + bufLen > m_nBufferSize) {
        // The increment depends on the write alone; it always suffices because the write
        // position never passes the capacity.
        long nIncrement = (bufLen + kGrowthUnit - 1) / kGrowthUnit * kGrowthUnit;
        long nNewSize = m_nBufferSize + nIncrement;
        if (nNewSize > INT_MAX) {
            *error = EOVERFLOW;
            return 0;
        }
        if (nIncrement > 0) {
            void* pNew = std::realloc(m_pDataBuffer, static_cast<std::size_t>(nNewSize));
            if (!pNew) {
                *error = ENOMEM;
                return 0;
            }
            m_pDataBuffer = static_cast<unsigned char*>(pNew);
            m_nBufferSize = static_cast<int>(nNewSize);
        }
        if (m_nOutIndex == -1) {
            m_nInIndex = 0;
            m_nOutIndex = 0;
        }
    }
    if (bufLen > 0) {
        std::memcpy(m_pDataBuffer + m_nOutIndex, buf, static_cast<std::size_t>(bufLen));
        m_nOutIndex += static_cast<int>(bufLen);
    }
    return bufLen;
}

long KovaBufferConnection::receive(char* bufPtr, long toRead, long* error, bool) {
    *error = 0;
    if (m_nInIndex == -1 || toRead <= 0) {
        return 0;
    }
    long n = m_nOutIndex - m_nInIndex;
    if (toRead < n) {
        n = toRead;
    }
    if (n > 0) {
        std::memcpy(bufPtr, m_pDataBuffer + m_nInIndex, static_cast<std::size_t>(n));
        m_nInIndex += static_cast<int>(n);
    }
    return n;
}

bool KovaBufferConnection::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    nErrorCode = 0;
    if (m_nInIndex == -1) {
        nSize = 0;
        return false;
    }
    int n = m_nOutIndex - m_nInIndex;
    if (nSize < n) {
        n = nSize < 0 ? 0 : nSize;
    }
    if (n > 0) {
        std::memcpy(pBuffer, m_pDataBuffer + m_nInIndex, static_cast<std::size_t>(n));
    }
    nSize = n;
    return true;
}

int KovaBufferConnection::establishImpl(KovaString&) {
    if (!m_bConnected) {
        m_bConnected = true;
        initialize();
    }
    return 0;
}

} // namespace KovaNet
