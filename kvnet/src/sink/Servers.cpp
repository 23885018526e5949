#include "sink/Servers.hpp"

#include "platform/PipeDirectory.hpp"
#include "platform/PipeNameClaim.hpp"
#include "sink/ServerAccess.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"

#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "KovaUDPServerSocket.hpp"

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

constexpr unsigned int kUdpBufferSize = 16777215;

// Pipe sinks alive in this process, by sequence number: the first keeps the plain name, later
// ones get a suffix so that they never take over a live sink's socket file.
std::mutex g_pipeNamesMutex;
std::set<unsigned> g_pipeNamesInUse;

// The servers' set-up is protected; the sink opens them before its loop starts.
class SinkServerSocket : public KovaServerSocket {
public:
    SinkServerSocket(int nPort, const KovaString& sBindAddress)
        : KovaServerSocket(nPort, SOMAXCONN, sBindAddress) {}
    void open() { KovaServerSocket::init(); }
};

// A sink's pipe server holds the claim on its name for its whole life.
class SinkPipeServer : public KovaPipeServer {
public:
    // The base is constructed first, while the claim still sits in the caller's object, so the
    // name stays held throughout the server's set-up.
    SinkPipeServer(PipeNameClaim&& claim, const KovaString& sPipeName)
        : KovaPipeServer(sPipeName, 7, KovaString(), SOMAXCONN), m_claim(std::move(claim)) {}
    // The socket file goes before the claim, so no claimant finds the name free while this
    // server still listens there.
    ~SinkPipeServer() override { KovaPipeServer::close(); }

private:
    // Members are destroyed after the destructor's body but before the base class, which is why
    // the body calls close() itself instead of leaving it to the base.
    PipeNameClaim m_claim;
};

class SinkUDPServerSocket : public KovaUDPServerSocket {
public:
    SinkUDPServerSocket(int nPort, const KovaString& sBindAddress)
        : KovaUDPServerSocket(nPort, sBindAddress, kUdpBufferSize) {}
    void open() { KovaUDPServerSocket::init(); }
};

} // namespace

unsigned claimPipeSequence(unsigned nFrom) {
    // The search and the insertion share one lock, so two threads cannot settle on the same
    // number. With 0, 1 and 3 in use, nFrom = 1 yields 2.
    std::lock_guard<std::mutex> guard(g_pipeNamesMutex);
    unsigned n = nFrom;
    while (g_pipeNamesInUse.count(n)) {
        ++n;
    }
    g_pipeNamesInUse.insert(n);
    return n;
}

void releasePipeSequence(unsigned nSequence) {
    std::lock_guard<std::mutex> guard(g_pipeNamesMutex);
    // The number can be handed out again at once; erasing one that is not in the set does nothing.
    g_pipeNamesInUse.erase(nSequence);
}

KovaString formatPipeName(unsigned nSequence) {
    char szName[64];
    if (nSequence == 0) {
        // Process id 4660 gives "pxintf1234", and sequence 2 gives "pxintf1234_2": the id is
        // hexadecimal, the sequence decimal.
        std::snprintf(szName, sizeof szName, "pxintf%x", static_cast<unsigned int>(getpid()));
    } else {
        std::snprintf(szName, sizeof szName, "pxintf%x_%u", static_cast<unsigned int>(getpid()),
                      nSequence);
    }
    return szName;
}

KovaString formatNetworkAddress(const KovaString& sType, const KovaString& sIpAddr, int nPort) {
    char szPort[16];
    std::snprintf(szPort, sizeof szPort, "%d", nPort);
    return sType + ":" + sIpAddr + ":" + szPort;
}

KovaSmartPointer<KovaIPCServer> createSinkPipeServer(const KovaString& sPipeName) {
    struct sockaddr_un address;
    unsigned int nAddressLength = 0;
    int nRc = ServerAccess::pipeAddress(sPipeName, address, nAddressLength);
    if (nRc != 0) {
        throw KovaException("KovaPipeServer::init: failed to prepare pipe.", nRc);
    }
    // The address length also counts what precedes sun_path, so that offset is taken off: on Linux
    // it is 2, and a length of 20 leaves an 18-byte path.
    const KovaString sPath(address.sun_path, nAddressLength - offsetof(sockaddr_un, sun_path));
    PipeNameClaim claim;
    PipeProblem problem;
    // A refused name throws before any server is constructed. Taken and Failed throw alike, but
    // only Taken is logged.
    switch (claim.claim(sPath, problem)) {
    case PipeNameClaim::Outcome::Claimed:
        break;
    case PipeNameClaim::Outcome::Taken:
        KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: '" << sPipeName
                    << "' is taken: " << problem.sWhat << endrecord;
        throw pipeSetUpFailure(sPath, problem);
    case PipeNameClaim::Outcome::Failed:
        throw pipeSetUpFailure(sPath, problem);
    }
    return KovaSmartPointer<KovaIPCServer>(new SinkPipeServer(std::move(claim), sPipeName));
}

KovaSmartPointer<KovaIPCServer> createSinkNetworkServer(bool bUdp, int nPort,
                                                        const KovaString& sBindAddress) {
    if (bUdp) {
        return KovaSmartPointer<KovaIPCServer>(new SinkUDPServerSocket(nPort, sBindAddress));
    }
    return KovaSmartPointer<KovaIPCServer>(new SinkServerSocket(nPort, sBindAddress));
}

void openSinkServer(KovaIPCServer& server) {
    // The casts name the local subclasses because only these expose the protected init().
    if (auto* pTcp = dynamic_cast<SinkServerSocket*>(&server)) {
        pTcp->open();
    } else if (auto* pUdp = dynamic_cast<SinkUDPServerSocket*>(&server)) {
        pUdp->open();
    }
}

int sinkListener(KovaIPCServer& server) {
    if (auto* pPipe = dynamic_cast<KovaPipeServer*>(&server)) {
        return ServerAccess::listener(*pPipe);
    }
    if (auto* pSocket = dynamic_cast<KovaServerSocket*>(&server)) {
        return ServerAccess::listener(*pSocket);
    }
    return -1;
}

} // namespace detail
} // namespace KovaNet
