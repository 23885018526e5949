// The callback sink's server factory: the pipe-name series and its registry within the
// process, the servers of each transport set up for the sink's loop, and the address texts.
#pragma once

#include "KovaIPCServer.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"

namespace KovaNet {
namespace detail {

// How many names of its series a pipe sink tries when names are taken by something else.
constexpr unsigned kPipeNameAttempts = 64;

// Claims the lowest sequence number at or above nFrom that no pipe sink of this process uses.
unsigned claimPipeSequence(unsigned nFrom = 0);
void releasePipeSequence(unsigned nSequence);
// "pxintf" and the process id in hexadecimal, then "_n" for sequence n > 0.
KovaString formatPipeName(unsigned nSequence);
// "socket:127.0.0.1:5023" and the like.
KovaString formatNetworkAddress(const KovaString& sType, const KovaString& sIpAddr, int nPort);

// A pipe server listening with the system's largest backlog on a name it claims (see
// PipeNameClaim) and holds while it lives: a name claimed by another sink, or with a live
// socket at it, is refused with EADDRINUSE, a stale socket is replaced. Any name may be
// given. Throws KovaException as the pipe server's set-up does.
KovaSmartPointer<KovaIPCServer> createSinkPipeServer(const KovaString& sPipeName);
// A TCP (backlog SOMAXCONN) or UDP server, not yet bound.
KovaSmartPointer<KovaIPCServer> createSinkNetworkServer(bool bUdp, int nPort,
                                                        const KovaString& sBindAddress);
// Binds and listens (TCP and UDP; a pipe server is set up already); throws KovaException.
void openSinkServer(KovaIPCServer& server);
// The listening descriptor of a server made above, -1 when it has none.
int sinkListener(KovaIPCServer& server);

} // namespace detail
} // namespace KovaNet
