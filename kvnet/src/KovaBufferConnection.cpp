#include "KovaBufferConnection.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace KovaNet {

namespace {

constexpr long kGrowthUnit = 8192;

// The typed values are 2, 4 or 8 bytes long; copies of those sizes need no call into the C
// library.
inline void copyBytes(void* pTo, const void* pFrom, std::size_t nSize) {
    switch (nSize) {
    case 0:
        // The storage may still be null after zero-length writes.
        break;
    case 2:
        std::memcpy(pTo, pFrom, 2);
        break;
    case 4:
        std::memcpy(pTo, pFrom, 4);
        break;
    case 8:
        std::memcpy(pTo, pFrom, 8);
        break;
    default:
        std::memcpy(pTo, pFrom, nSize);
        break;
    }
}

// The slow path of a write: grows the storage by the write's size rounded up to the growth
// unit, then appends. Returns 0, or the error code with everything left as it was.
[[gnu::noinline]] long growAndAppend(unsigned char*& pData, int& nBufferSize, int& nInIndex,
                                     int& nOutIndex, const char* pBytes, long nLen) {
    if (nLen < 0) {
        return EINVAL;
    }
    if (nLen > INT_MAX) {
        // The positions are ints; such a write could never fit.
        return EOVERFLOW;
    }
    // The increment depends on the write alone; it always suffices because the write position
    // never passes the capacity.
    long nIncrement = (nLen + kGrowthUnit - 1) / kGrowthUnit * kGrowthUnit;
    long nNewSize = nBufferSize + nIncrement;
    if (nNewSize > INT_MAX) {
        return EOVERFLOW;
    }
    if (nIncrement > 0) {
        // realloc often extends the block in place, so many small writes do not copy the
        // whole buffer each time it grows.
        void* pNew = std::realloc(pData, static_cast<std::size_t>(nNewSize));
        if (!pNew) {
            return ENOMEM;
        }
        pData = static_cast<unsigned char*>(pNew);
        nBufferSize = static_cast<int>(nNewSize);
    }
    if (nOutIndex == -1) {
        nInIndex = 0;
        nOutIndex = 0;
    }
    if (nLen > 0) {
        std::memcpy(pData + nOutIndex, pBytes, static_cast<std::size_t>(nLen));
        nOutIndex += static_cast<int>(nLen);
    }
    return 0;
}

} // namespace

KovaBufferConnection::KovaBufferConnection()
    : KovaConnection(true, KovaString()), m_pDataBuffer(nullptr), m_nBufferSize(0), m_nInIndex(-1),
      m_nOutIndex(-1) {}

KovaBufferConnection::KovaBufferConnection(void* pDataBuffer, int nSize,
                                           const KovaString& sClientName)
    : KovaConnection(false, sClientName), m_pDataBuffer(nullptr), m_nBufferSize(0), m_nInIndex(-1),
      m_nOutIndex(-1) {
    try {
        put(pDataBuffer, nSize);
    } catch (const KovaSupport::KovaException&) {
        m_nBufferSize = 0;
    }
}

KovaBufferConnection::~KovaBufferConnection() {
    std::free(m_pDataBuffer);
}

void KovaBufferConnection::disconnect() {
    if (m_bConnected) {
        cleanup();
    }
}

long KovaBufferConnection::transfer(const char* buf, long bufLen, long* error) {
    *error = 0;
    // Fast path: the bytes fit behind what was written.
    if (m_nOutIndex >= 0 && bufLen >= 0 && bufLen <= m_nBufferSize - m_nOutIndex) {
        copyBytes(m_pDataBuffer + m_nOutIndex, buf, static_cast<std::size_t>(bufLen));
        m_nOutIndex += static_cast<int>(bufLen);
        return bufLen;
    }
    long nError = growAndAppend(m_pDataBuffer, m_nBufferSize, m_nInIndex, m_nOutIndex, buf, bufLen);
    if (nError != 0) {
        *error = nError;
        return 0;
    }
    return bufLen;
}

long KovaBufferConnection::receive(char* bufPtr, long toRead, long* error, bool) {
    *error = 0;
    long nLeft = m_nOutIndex - m_nInIndex;
    if (m_nInIndex == -1 || toRead <= 0 || nLeft == 0) {
        return 0;
    }
    long n = toRead < nLeft ? toRead : nLeft;
    copyBytes(bufPtr, m_pDataBuffer + m_nInIndex, static_cast<std::size_t>(n));
    m_nInIndex += static_cast<int>(n);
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
