// What the callback sink's loop needs of a server it created and alone uses: the listening
// descriptor, to wait on it together with every connection. The server keeps owning it.
#pragma once

#include "KovaString.hpp"

struct sockaddr_un;

namespace KovaNet {

class KovaServerSocket;
class KovaPipeServer;

namespace detail {

class ServerCore;

struct ServerAccess {
    // The wait machinery of a TCP or UDP server.
    static ServerCore& core(KovaServerSocket& server);
    // The listening descriptor, or -1 while the server is not set up.
    static int listener(KovaServerSocket& server);
    static int listener(KovaPipeServer& server);
    // The access rights a pipe server gives its connections.
    static unsigned int accessRights(const KovaPipeServer& server);
    // The socket address of a named pipe, as a client connects to it: 0 or an errno.
    static int pipeAddress(const KovaString& sPipeName, sockaddr_un& address,
                           unsigned int& nAddressLength);
};

} // namespace detail
} // namespace KovaNet
