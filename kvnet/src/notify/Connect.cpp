#include "notify/Connect.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/SinkFacts.hpp"

#include "platform/PipeAddress.hpp"
#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaStringUtilities.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// The longest host text a TCP connection reads of its name.
constexpr std::size_t kNameBufferSize = 8192;

// A host with a letter in it is a name to look up, as the TCP connection takes it.
bool isHostName(const char* pszHost) {
    for (const char* p = pszHost; *p; ++p) {
        if (std::isalpha(static_cast<unsigned char>(*p))) {
            return true;
        }
    }
    return false;
}

// After a non-blocking connect to a pipe that did not complete at once, the bounded connect
// decides (and reports what went wrong).
void connectPipeBounded(const sockaddr_un& address, socklen_t nLength, int nLeft,
                        Descriptor& connection) {
    connection.reset();
    Descriptor bounded;
    int nError = openSocket(AF_UNIX, SOCK_STREAM, bounded);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: pipe creation failed.", nError);
    }
    nError = connectWithin(bounded.get(), address, nLength, nLeft);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: connection request failed.", nError);
    }
    connection = std::move(bounded);
}

void connectPipeTo(const sockaddr_un& address, socklen_t nLength, int nLeft,
                   Descriptor& connection) {
    // A connect to a pipe whose server has room in its queue completes at once, so a
    // non-blocking one needs no time-out to set and reset. Every send and receive of these
    // connections is non-blocking anyway, so the descriptor stays so.
    if (openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, connection) == 0 &&
        connectOnce(connection.get(), reinterpret_cast<const sockaddr*>(&address), nLength) == 0) {
        return;
    }
    connectPipeBounded(address, nLength, nLeft, connection);
}

void connectPipe(const KovaString& sPipeName, int nLeft, Descriptor& connection) {
    sockaddr_un address;
    unsigned int nLength = 0;
    int nError = makePipeAddress(sPipeName, address, nLength);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: connection request failed.", nError);
    }
    connectPipeTo(address, static_cast<socklen_t>(nLength), nLeft, connection);
}

// The address of sHost: a name is looked up (and logged), anything else read as dotted text.
in_addr_t hostAddress(const KovaString& sHost, int nPort) {
    char buffer[kNameBufferSize];
    KovaSupport::KovaStringToChar(sHost, buffer, sizeof buffer);
    if (!isHostName(buffer)) {
        return ::inet_addr(buffer);
    }
    // A name that does not resolve fails: connecting to 0.0.0.0 instead would reach
    // whatever listens on this host.
    ResolvedHost host;
    int nLookupError = 0;
    if (!resolveHostName(buffer, host, nLookupError)) {
        throw KovaException("KovaSocketConnection::establish: could not find host.", nLookupError);
    }
    KOVA_LOG(7) << "KovaSocketConnection::establish: connecting"
                << " to: " << host.sOfficialName << ":" << nPort << endrecord;
    return host.addresses.front();
}

sockaddr_in peerOf(in_addr_t address, int nPort) {
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(nPort));
    peer.sin_addr.s_addr = address;
    return peer;
}

void connectTcp(const KovaString& sHost, int nPort, int nLeft, Descriptor& connection) {
    Descriptor socket;
    int nError = openSocket(AF_INET, SOCK_STREAM, socket);
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: socket creation failed.", nError);
    }
    sockaddr_in peer = peerOf(hostAddress(sHost, nPort), nPort);
    nError = connectWithin(socket.get(), peer, nLeft);
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: connection request failed.", nError);
    }
    setNoDelay(socket.get());
    connection = std::move(socket);
}

// A TCP connect that leaves the socket non-blocking: no mode to switch there and back.
void connectTcpNonBlocking(const sockaddr_in& peer, int nLeft, Descriptor& connection) {
    Descriptor socket;
    int nError = openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, socket);
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: socket creation failed.", nError);
    }
    nError = connectOnce(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    // Interrupted, the connect goes on in the background: its outcome is waited for too.
    if (nError == EINPROGRESS || nError == EINTR) {
        nError = connectPending(socket.get(), nLeft);
    }
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: connection request failed.", nError);
    }
    connection = std::move(socket);
}

int leftBeforeConnecting(const Deadline& deadline) {
    int nLeft = deadline.left();
    if (nLeft == 0) {
        throw KovaException("KovaProxyDependent::remoteNotify: the deadline passed before "
                            "connecting.",
                            ETIMEDOUT);
    }
    return nLeft;
}

} // namespace

void openStream(const Target& target, const Deadline& deadline, Descriptor& connection) {
    int nLeft = leftBeforeConnecting(deadline);
    if (target.eKind == Target::Pipe) {
        connectPipe(target.sPipeName, nLeft, connection);
    } else {
        connectTcp(target.sHost, target.nPort, nLeft, connection);
    }
}

void openStreamWithin(const OwnRoute& route, int nLeft, Descriptor& connection, bool bNoDelay) {
    if (route.target().eKind == Target::Pipe) {
        if (route.pipeError() != 0) {
            throw KovaException("KovaPipeConnection::establish: connection request failed.",
                                route.pipeError());
        }
        // openStream tried the non-blocking connect.
        connectPipeBounded(route.pipeAddress(), route.pipeLength(), nLeft, connection);
    } else if (route.numericHost()) {
        connectTcpNonBlocking(route.peer(), nLeft, connection);
    } else {
        const Target& target = route.target();
        connectTcpNonBlocking(peerOf(hostAddress(target.sHost, target.nPort), target.nPort), nLeft,
                              connection);
    }
    if (bNoDelay && route.target().eKind == Target::Tcp) {
        setNoDelay(connection.get());
    }
}

OwnRoute::OwnRoute(const KovaString& sAddress, Target::Kind eKind, const KovaString& sPipeName,
                   const KovaString& sHost, int nPort, bool bNeither)
    : m_sAddress(sAddress) {
    m_target.eKind = eKind;
    m_target.sPipeName = sPipeName;
    m_target.sHost = sHost;
    m_target.nPort = nPort;
    if (bNeither) {
        return;
    }
    if (eKind == Target::Pipe) {
        unsigned int nLength = 0;
        m_nPipeError = makePipeAddress(sPipeName, m_pipe, nLength);
        m_nPipeLength = static_cast<socklen_t>(nLength);
    } else {
        bool bName = sHost.size() >= kNameBufferSize;
        for (char c : sHost) {
            bName = bName || c == '\0' || std::isalpha(static_cast<unsigned char>(c));
        }
        if (!bName) {
            m_bNumericHost = true;
            m_peer.sin_family = AF_INET;
            m_peer.sin_port = htons(static_cast<uint16_t>(nPort));
            m_peer.sin_addr.s_addr = ::inet_addr(sHost.c_str());
        }
    }
}

OwnRoute::~OwnRoute() {
    delete m_pSpare.load();
    delete m_pFactsHolder.load();
}

SinkFacts& OwnRoute::lookUpFacts(Deadline::Clock::time_point now) {
    const pid_t nPid = currentPid();
    const long long nNow = now.time_since_epoch().count();
    SinkFacts* p = m_pFacts.load(std::memory_order_acquire);
    // While this route holds the facts, the process keeps them: a lookup finds the same ones,
    // except in a child after fork, which starts with none of its parent's. The lookup is
    // made anyway: it lets the process drop its idle channels.
    std::shared_ptr<SinkFacts> spFacts = sinkFactsFor(m_sAddress, m_target);
    m_nFactsAt.store(nNow, std::memory_order_relaxed);
    if (p == spFacts.get() && m_nFactsPid.load(std::memory_order_relaxed) == nPid) {
        return *p;
    }
    FactsHolder* pNew = new FactsHolder{spFacts, nPid};
    m_pFacts.store(spFacts.get(), std::memory_order_release);
    m_nFactsPid.store(nPid, std::memory_order_relaxed);
    // The facts the old holder had stay alive without it: in this process this holder has
    // them too, and a parent's the process never destroys.
    delete m_pFactsHolder.exchange(pNew, std::memory_order_acq_rel);
    return *spFacts;
}

} // namespace detail
} // namespace KovaNet
