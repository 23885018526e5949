/*
 * Translates between host names and IPv4 addresses with the resolver's reentrant calls. Both
 * directions pass a lambda to one shared loop, which owns the work buffer, retries with a larger
 * one on demand and copies the answer into a ResolvedHost before that buffer is freed. The two
 * Impl functions sit on top: on failure they log, fill sExcepMessage, leave the result argument as
 * it was and return false.
 */
#include "KovaLogging.hpp"
#include "KovaNetUtilities.hpp"
#include "platform/Resolver.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

namespace KovaNet {

using KovaSupport::endrecord;

namespace detail {

namespace {

constexpr std::size_t kFirstBufferSize = 1024;
constexpr std::size_t kMaxBufferSize = 1024 * 1024;

// Gives a failed lookup a code that is never 0. A zero return without a usable entry, or an ERANGE
// with the buffer already at its limit, says too little, so errno decides, and EHOSTUNREACH stands
// in when errno is 0 as well.
int lookupError(int nReturned) {
    if (nReturned != 0 && nReturned != ERANGE) {
        return nReturned;
    }
    return errno != 0 ? errno : EHOSTUNREACH;
}

// Copies what the caller needs out of the entry before its buffer goes away.
bool takeEntry(const hostent* pEntry, ResolvedHost& host) {
    // The resolver can return 0 with a null result when it found nothing, so the pointer is tested
    // first. Requiring a length of 4 keeps the fixed-size memcpy below within each address, and
    // requiring a first address means that success implies a non-empty list.
    if (!pEntry || pEntry->h_addrtype != AF_INET || pEntry->h_length != 4 || !pEntry->h_addr_list ||
        !pEntry->h_addr_list[0]) {
        return false;
    }
    host.sOfficialName = pEntry->h_name ? pEntry->h_name : "";
    host.addresses.clear();
    // The list ends with a null pointer. Its items are raw bytes in network order, copied with
    // memcpy because a char pointer promises no alignment for in_addr_t.
    for (char** pp = pEntry->h_addr_list; *pp; ++pp) {
        in_addr_t address;
        std::memcpy(&address, *pp, sizeof address);
        host.addresses.push_back(address);
    }
    return true;
}

// Runs one reentrant lookup, growing its work buffer while the resolver asks for more.
template <class Lookup>
bool lookUp(Lookup lookup, ResolvedHost& host, int& nError) {
    std::vector<char> buffer(kFirstBufferSize);
    for (;;) {
        hostent entry;
        hostent* pResult = nullptr;
        int nHostError = 0;
        // Cleared on each round, since lookupError would otherwise report a value left by an
        // earlier call.
        errno = 0;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &pResult, &nHostError);
        // Starting from 1024 bytes, ten doublings reach 1048576, the limit; an ERANGE at that size
        // is no longer retried and ends as a failure.
        if (rc == ERANGE && buffer.size() < kMaxBufferSize) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && takeEntry(pResult, host)) {
            nError = 0;
            return true;
        }
        nError = lookupError(rc);
        return false;
    }
}

} // namespace

bool resolveHostName(const char* pszName, ResolvedHost& host, int& nError) {
    return lookUp(
        [pszName](hostent* pEntry, char* pBuffer, std::size_t nSize, hostent** ppResult,
                  int* pHostError) {
            return ::gethostbyname_r(pszName, pEntry, pBuffer, nSize, ppResult, pHostError);
        },
        host, nError);
}

bool resolveHostAddress(in_addr_t address, ResolvedHost& host, int& nError) {
    return lookUp(
        [&address](hostent* pEntry, char* pBuffer, std::size_t nSize, hostent** ppResult,
                   int* pHostError) {
            return ::gethostbyaddr_r(&address, sizeof address, AF_INET, pEntry, pBuffer, nSize,
                                     ppResult, pHostError);
        },
        host, nError);
}

KovaString dottedAddress(in_addr_t address) {
    char buffer[INET_ADDRSTRLEN] = {};
    in_addr value;
    value.s_addr = address;
    ::inet_ntop(AF_INET, &value, buffer, sizeof buffer);
    return buffer;
}

} // namespace detail

bool KovaNameToAddressImpl(const KovaString& sName, KovaStringVector& addresses,
                           KovaString& sExcepMessage) {
    detail::ResolvedHost host;
    int nError = 0;
    if (!detail::resolveHostName(sName.c_str(), host, nError)) {
        KOVA_LOG(1) << "KovaUtilities::KovaNameToAddress: gethostbyname failed" << endrecord;
        sExcepMessage = "KovaUtilities::KovaNameToAddress: could not resolve host name " + sName;
        return false;
    }
    for (in_addr_t address : host.addresses) {
        // Appended: whatever the caller's vector already held stays in front.
        addresses.push_back(detail::dottedAddress(address));
    }
    return true;
}

bool KovaAddressToNameImpl(const KovaString& sIPAddress, KovaString& sName,
                           KovaString& sExcepMessage) {
    detail::ResolvedHost host;
    int nError = 0;
    if (!detail::resolveHostAddress(::inet_addr(sIPAddress.c_str()), host, nError)) {
        KOVA_LOG(1) << "KovaUtilities::KovaAddressToName: gethostbyaddr failed" << endrecord;
        sExcepMessage = "KovaUtilities::KovaAddressToName: could not resolve address " + sIPAddress;
        return false;
    }
    sName = host.sOfficialName;
    return true;
}

KovaUnableToResolveNameException::KovaUnableToResolveNameException(const KovaString& sMessageName)
    : KovaException("KovaUnableToResolveNameException - " + sMessageName, 0) {}

KovaUnableToResolveNameException::~KovaUnableToResolveNameException() = default;

KovaUnableToResolveAddressException::KovaUnableToResolveAddressException(
    const KovaString& sMessageName)
    : KovaException("KovaUnableToResolveAddressException - " + sMessageName, 0) {}

KovaUnableToResolveAddressException::~KovaUnableToResolveAddressException() = default;

} // namespace KovaNet
