#include "notify/Connect.hpp"

#include "platform/PipeAddress.hpp"
#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaStringUtilities.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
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

void connectPipe(const KovaString& sPipeName, int nLeft, Descriptor& connection) {
    sockaddr_un address;
    unsigned int nLength = 0;
    int nError = makePipeAddress(sPipeName, address, nLength);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: connection request failed.", nError);
    }
    // A connect to a pipe whose server has room in its queue completes at once, so a
    // non-blocking one needs no time-out to set and reset. Every send and receive of these
    // connections is non-blocking anyway, so the descriptor stays so.
    Descriptor fast;
    if (openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, fast) == 0 &&
        connectOnce(fast.get(), reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(nLength)) == 0) {
        connection = std::move(fast);
        return;
    }
    // Otherwise the bounded connect decides (and reports what went wrong).
    Descriptor bounded;
    nError = openSocket(AF_UNIX, SOCK_STREAM, bounded);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: pipe creation failed.", nError);
    }
    nError = connectWithin(bounded.get(), address, static_cast<socklen_t>(nLength), nLeft);
    if (nError != 0) {
        throw KovaException("KovaPipeConnection::establish: connection request failed.", nError);
    }
    connection = std::move(bounded);
}

void connectTcp(const KovaString& sHost, int nPort, int nLeft, Descriptor& connection) {
    Descriptor socket;
    int nError = openSocket(AF_INET, SOCK_STREAM, socket);
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: socket creation failed.", nError);
    }
    char buffer[kNameBufferSize];
    KovaSupport::KovaStringToChar(sHost, buffer, sizeof buffer);
    bool bHostName = false;
    for (const char* p = buffer; *p && !bHostName; ++p) {
        bHostName = std::isalpha(static_cast<unsigned char>(*p)) != 0;
    }
    in_addr_t address = 0;
    if (bHostName) {
        // A name that does not resolve fails: connecting to 0.0.0.0 instead would reach
        // whatever listens on this host.
        ResolvedHost host;
        int nLookupError = 0;
        if (!resolveHostName(buffer, host, nLookupError)) {
            throw KovaException("KovaSocketConnection::establish: could not find host.",
                                nLookupError);
        }
        address = host.addresses.front();
        KOVA_LOG(7) << "KovaSocketConnection::establish: connecting"
                    << " to: " << host.sOfficialName << ":" << nPort << endrecord;
    } else {
        address = ::inet_addr(buffer);
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(nPort));
    peer.sin_addr.s_addr = address;
    nError = connectWithin(socket.get(), peer, nLeft);
    if (nError != 0) {
        throw KovaException("KovaSocketConnection::establish: connection request failed.", nError);
    }
    setNoDelay(socket.get());
    connection = std::move(socket);
}

} // namespace

void openStream(const Target& target, const Deadline& deadline, Descriptor& connection) {
    int nLeft = deadline.left();
    if (nLeft == 0) {
        throw KovaException("KovaProxyDependent::remoteNotify: the deadline passed before "
                            "connecting.",
                            ETIMEDOUT);
    }
    if (target.eKind == Target::Pipe) {
        connectPipe(target.sPipeName, nLeft, connection);
    } else {
        connectTcp(target.sHost, target.nPort, nLeft, connection);
    }
}

} // namespace detail
} // namespace KovaNet
