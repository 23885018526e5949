/*
 * Creates, opens and names the servers that a callback sink listens on. Creation and opening are
 * separate steps: a TCP or UDP server from createSinkNetworkServer must go through openSinkServer,
 * which runs its init, while a pipe server passes through that call untouched. Pipe names are
 * built from sequence numbers that are claimed from a process-wide set and given back when no
 * longer needed.
 */
#include "SinkServers.hpp"

#include "ServerAccess.hpp"

#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "KovaUDPServerSocket.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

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

class SinkUDPServerSocket : public KovaUDPServerSocket {
public:
    SinkUDPServerSocket(int nPort, const KovaString& sBindAddress)
        : KovaUDPServerSocket(nPort, sBindAddress, kUdpBufferSize) {}
    void open() { KovaUDPServerSocket::init(); }
};

} // namespace

// Returns the lowest free number from nFrom upwards: with 0 and 1 in use, a call with 0 gives 2.
// Search and insert share one lock, so two threads cannot claim the same number.
unsigned claimPipeSequence(unsigned nFrom) {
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
    g_pipeNamesInUse.erase(nSequence);
}

// The process id is written in hex and the sequence in decimal: process 4660 gets pxintf1234 for
// sequence 0 and pxintf1234_2 for sequence 2.
KovaString formatPipeName(unsigned nSequence) {
    char szName[64];
    if (nSequence == 0) {
        std::snprintf(szName, sizeof szName, "pxintf%x", static_cast<unsigned int>(getpid()));
    } else {
        std::snprintf(szName, sizeof szName, "pxintf%x_%u", static_cast<unsigned int>(getpid()),
                      nSequence);
    }
    return szName;
}

KovaString formatNetworkAddress(const KovaString& sType, const KovaString& sIpAddr, short nPort) {
    char szPort[16];
    std::snprintf(szPort, sizeof szPort, "%d", static_cast<int>(nPort));
    return sType + ":" + sIpAddr + ":" + szPort;
}

KovaSmartPointer<KovaIPCServer> createSinkPipeServer(const KovaString& sPipeName) {
    return KovaSmartPointer<KovaIPCServer>(
        new KovaPipeServer(sPipeName, 7, KovaString(), SOMAXCONN));
}

KovaSmartPointer<KovaIPCServer> createSinkNetworkServer(bool bUdp, int nPort,
                                                        const KovaString& sBindAddress) {
    if (bUdp) {
        return KovaSmartPointer<KovaIPCServer>(new SinkUDPServerSocket(nPort, sBindAddress));
    }
    return KovaSmartPointer<KovaIPCServer>(new SinkServerSocket(nPort, sBindAddress));
}

void openSinkServer(KovaIPCServer& server) {
    if (auto* pTcp = dynamic_cast<SinkServerSocket*>(&server)) {
        pTcp->open();
    } else if (auto* pUdp = dynamic_cast<SinkUDPServerSocket*>(&server)) {
        pUdp->open();
    }
}

// Gives -1 for a server that is neither a KovaPipeServer nor a KovaServerSocket, so callers must
// check before using the result.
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
