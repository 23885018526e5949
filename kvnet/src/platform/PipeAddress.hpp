// Where a pipe name leads: its socket file in the pipe directory, and the socket address a
// client connects to and a server binds.
#pragma once

#include "KovaString.hpp"

#include <sys/un.h>

namespace KovaNet {
namespace detail {

// The socket file of sPipeName (logged at level 9, as every lookup of a pipe's file is).
KovaSupport::KovaString fullPipeName(const KovaSupport::KovaString& sPipeName);

// The socket address of sPipeName: 0, EINVAL for a name with a zero byte or a ".." component
// (which would lead out of the pipe directory), ENAMETOOLONG when the path does not fit.
int makePipeAddress(const KovaSupport::KovaString& sPipeName, sockaddr_un& address,
                    unsigned int& nAddressLength);

} // namespace detail
} // namespace KovaNet
