/*
 * Turns typed values, strings, short status replies and text lines into bytes on a connection and
 * back, whatever transport lies beneath. Typed writes pass through put and typed reads through
 * get; these two call the transport's raw transfer and receive and turn a failure into a
 * KovaException. Typed operations call establish first, while get, put and the line functions do
 * not. Line reading peeks before it takes, so bytes that do not form an acceptable line stay
 * unread.
 */
#include "KovaConnection.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaStringUtilities.hpp"

#include "wire/TypedValue.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// A received string grows with the bytes that really arrive, never with the announced length.
constexpr int kStringChunk = 64 * 1024;

} // namespace

KovaConnection::KovaConnection() : KovaConnection(false, false, KovaString()) {}

KovaConnection::KovaConnection(bool bClientConnection, const KovaString& sRemoteName)
    : KovaConnection(bClientConnection, false, sRemoteName) {}

// The other two constructors delegate here, so a connection starts unconnected whichever one is
// used.
KovaConnection::KovaConnection(bool bClientConnection, bool bRaw, const KovaString& sRemoteName)
    : m_bConnected(false), m_bClientConnection(bClientConnection), m_sRemoteName(sRemoteName),
      m_bRaw(bRaw), m_bLocalAccess(false) {}

KovaConnection::~KovaConnection() = default;

void KovaConnection::raiseEstablishFailure(const KovaString& sExceptionMessage, int rc) {
    throw KovaException(sExceptionMessage, rc);
}

void KovaConnection::connectToService() {
    if (!connectToServiceImpl()) {
        throw KovaException(
            "KovaConnection::connectToService: connection to remote service failed.", 0);
    }
}

// With no service name nothing is sent and the step counts as done. Otherwise the name goes out as
// one CR LF line and a single answer byte decides: '+' accepts, anything else or no byte refuses.
bool KovaConnection::connectToServiceImpl() {
    if (m_sServiceName.empty()) {
        return true;
    }
    // Three spare bytes for CR, LF and a zero. The zero is not sent: a 3-character name takes 6
    // bytes here and puts 5 on the wire.
    std::vector<char> request(m_sServiceName.size() + 3);
    KovaSupport::KovaStringToChar(m_sServiceName, request.data(), request.size());
    std::size_t nLen = std::strlen(request.data());
    request[nLen] = '\r';
    request[nLen + 1] = '\n';
    request[nLen + 2] = '\0';
    long nError = 0;
    if (transfer(request.data(), static_cast<long>(nLen + 2), &nError) == -1) {
        return false;
    }
    char cAnswer = 0;
    if (receive(&cAnswer, 1, &nError, true) != 1) {
        return false;
    }
    return cAnswer == '+';
}

// All or nothing for the caller: a short read throws, yet the bytes it did take are gone from the
// stream. The code can be 0, as when an in-memory buffer holds 3 of 4 wanted bytes.
int KovaConnection::get(void* pBuffer, int nSize) {
    if (nSize < 0) {
        // A negative count would reach the transport as a huge one.
        throw KovaException("KovaConnection::get: failed read", EINVAL);
    }
    long nError = 0;
    long n = receive(static_cast<char*>(pBuffer), nSize, &nError, true);
    if (n != nSize) {
        throw KovaException("KovaConnection::get: failed read", static_cast<int>(nError));
    }
    return nSize;
}

void KovaConnection::put(void* pBuffer, int nSize) {
    if (nSize < 0) {
        throw KovaException("KovaConnection::put: transfer failed.", EINVAL);
    }
    // Success is judged by the error code alone; the returned count is ignored.
    long nError = 0;
    transfer(static_cast<const char*>(pBuffer), nSize, &nError);
    if (nError != 0) {
        throw KovaException("KovaConnection::put: transfer failed.", static_cast<int>(nError));
    }
}

void KovaConnection::transfer(int nValue) {
    establish();
    char wire[detail::typed::kIntSize];
    detail::typed::encodeInt(wire, nValue);
    put(wire, sizeof wire);
}

void KovaConnection::transfer(short nValue) {
    establish();
    char wire[detail::typed::kShortSize];
    detail::typed::encodeShort(wire, nValue);
    put(wire, sizeof wire);
}

void KovaConnection::transfer(long nValue) {
    establish();
    char wire[detail::typed::kLongSize];
    detail::typed::encodeLong(wire, nValue);
    put(wire, sizeof wire);
}

void KovaConnection::transfer(bool bValue) {
    transfer(static_cast<short>(bValue ? 1 : 0));
}

// Sends a 4-byte length, then the bytes without a terminator: "abc" takes 7 bytes. Zero bytes
// inside are sent too, but receiveString cuts the value at the first one.
void KovaConnection::transfer(const KovaString& sValue) {
    establish();
    if (sValue.size() > static_cast<std::size_t>(INT_MAX)) {
        // The length field cannot hold it; nothing goes on the wire.
        throw KovaException("KovaConnection::put: transfer failed.", EMSGSIZE);
    }
    int nLen = static_cast<int>(sValue.size());
    transfer(nLen);
    if (nLen > 0) {
        put(const_cast<char*>(sValue.data()), nLen);
    }
}

int KovaConnection::receiveInt() {
    establish();
    uint32_t nWire = 0;
    get(&nWire, sizeof nWire);
    return static_cast<int>(ntohl(nWire));
}

short KovaConnection::receiveShort() {
    establish();
    uint16_t nWire = 0;
    get(&nWire, sizeof nWire);
    // The cast restores the sign: FF FE on the wire is 65534 and comes back as -2.
    return static_cast<short>(ntohs(nWire));
}

// The first four of the eight bytes carry the value, high byte first; the last four are read only
// so that the next read starts in the right place.
long KovaConnection::receiveLong() {
    establish();
    unsigned char wire[8];
    get(wire, sizeof wire);
    uint32_t nLow = 0;
    std::memcpy(&nLow, wire, sizeof nLow);
    return static_cast<long>(ntohl(nLow));
}

KovaString KovaConnection::receiveString() {
    establish();
    int nLen = receiveInt();
    if (nLen == 0) {
        return KovaString();
    }
    if (nLen < 0) {
        throw KovaException("KovaConnection::get: failed read", EBADMSG);
    }
    KovaString sValue;
    int nRead = 0;
    while (nRead < nLen) {
        // A length of 100000 is read as 65536 and then 34464 bytes; if the peer stops early, get
        // throws and the partial string is dropped.
        int nChunk = nLen - nRead < kStringChunk ? nLen - nRead : kStringChunk;
        sValue.resize(static_cast<std::size_t>(nRead) + static_cast<std::size_t>(nChunk));
        get(&sValue[static_cast<std::size_t>(nRead)], nChunk);
        nRead += nChunk;
    }
    // The value ends at its first zero byte; the rest was read and is dropped.
    std::size_t nZero = sValue.find('\0');
    if (nZero != KovaString::npos) {
        sValue.resize(nZero);
    }
    return sValue;
}

// A status reply is two shorts: 1, then 0 here or -1 in transferError.
void KovaConnection::transferACK() {
    establish();
    transfer(static_cast<short>(1));
    transfer(static_cast<short>(0));
}

void KovaConnection::transferError() {
    establish();
    transfer(static_cast<short>(1));
    transfer(static_cast<short>(-1));
}

void KovaConnection::setRaw(bool bRaw) {
    m_bRaw = bRaw;
    if (!bRaw) {
        initialize();
    }
}

void KovaConnection::initialize() {}

void KovaConnection::cleanup() {
    m_bConnected = false;
}

// On entry nSize is the room in the buffer, on return the number of bytes peeked, which may reach
// past the line. The line itself ends at the zero written over its CR. An empty line is accepted.
bool KovaConnection::peekLine(char* pBuffer, int& nSize, int& nErrorCode) {
    if (nSize < 1) {
        // No room even for the terminating zero.
        nSize = 0;
        nErrorCode = EINVAL;
        return false;
    }
    int nLimit = 0;
    // At most three peeks with two pauses of 100 ms. The limit is set again each time because
    // peekBytes overwrites it with what it found.
    for (int nTry = 1;; ++nTry) {
        nLimit = nSize - 1;
        peekBytes(pBuffer, nLimit, nErrorCode);
        if (nLimit != 0 || nErrorCode != 0 || nTry == 3) {
            break;
        }
        usleep(100000);
    }
    nSize = nLimit;
    pBuffer[nLimit] = '\0';
    // The search stops at a zero byte, so a CR LF behind one is not found.
    char* pEnd = std::strstr(pBuffer, "\r\n");
    if (!pEnd) {
        KOVA_LOG(4) << "KovaConnection::peekLine: read " << nLimit << " without a <CRLF> pair"
                    << endrecord;
        return false;
    }
    *pEnd = '\0';
    for (const char* p = pBuffer; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E) {
            KOVA_LOG(4) << "HTTPRequest::PeekLine: break on character = " << *p << endrecord;
            return false;
        }
    }
    return true;
}

// A null result with error code 0 means no acceptable line, and nothing was consumed.
char* KovaConnection::getLine(char* pszBuffer, int nBufferLen, int& nErrorCode) {
    nErrorCode = 0;
    int nLineLen = nBufferLen;
    bool bLine = peekLine(pszBuffer, nLineLen, nErrorCode);
    if (nErrorCode != 0) {
        return nullptr;
    }
    if (!bLine) {
        // Either bytes that do not start with an acceptable line, or nothing at all. A peek
        // blocks until bytes arrive and finds none only when no more can come (a closed peer,
        // a buffer read to its end), so asking again would repeat that answer for ever.
        return nullptr;
    }
    // The length comes from the text, since nLineLen now counts all peeked bytes. For "GET" five
    // bytes are taken, CR LF included; they fit because the peek already held them in this buffer.
    nLineLen = static_cast<int>(std::strlen(pszBuffer));
    get(pszBuffer, nLineLen + 2);
    pszBuffer[nLineLen] = '\0';
    return pszBuffer;
}

} // namespace KovaNet
