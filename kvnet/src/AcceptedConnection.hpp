// What a connection needs to know of the server that accepted it, without the server's class.
#pragma once

namespace KovaNet {

class KovaServerSocket;

namespace detail {

// The port the server was configured with, 0 without a server.
int sourcePortOf(const KovaServerSocket* pServer);

} // namespace detail
} // namespace KovaNet
