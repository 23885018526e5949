// Reentrant IPv4 host lookups shared by the TCP classes and the resolution functions: they
// never touch the resolver's process-wide result storage, so any thread may call them.
#pragma once

#include "KovaString.hpp"

#include <netinet/in.h>
#include <vector>

namespace KovaNet {
namespace detail {

struct ResolvedHost {
    KovaSupport::KovaString sOfficialName;
    // Addresses in network byte order, in the resolver's order.
    std::vector<in_addr_t> addresses;
};

// Forward lookup of a host name. On failure nError is the resolver's errno, or EHOSTUNREACH
// when it set none.
bool resolveHostName(const char* pszName, ResolvedHost& host, int& nError);

// Reverse lookup of an address in network byte order; nError as above.
bool resolveHostAddress(in_addr_t address, ResolvedHost& host, int& nError);

// Dotted decimal text of an address in network byte order.
KovaSupport::KovaString dottedAddress(in_addr_t address);

} // namespace detail
} // namespace KovaNet
