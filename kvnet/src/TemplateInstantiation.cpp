// The smart pointers over the server classes, instantiated once in the library.
#include "KovaIPCServer.hpp"
#include "KovaPipeServer.hpp"
#include "KovaSSLServerSocket.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaSocketConnection.hpp"
#include "KovaUDPServerSocket.hpp"

namespace KovaSupport {

template class KovaSmartPointer<KovaNet::KovaIPCServer>;
template class KovaSmartPointer<KovaNet::KovaServerSocket>;
template class KovaSmartPointer<KovaNet::KovaSSLServerSocket>;
template class KovaSmartPointer<KovaNet::KovaSocketConnection>;
template class KovaSmartPointer<KovaNet::KovaUDPServerSocket>;
template class KovaSmartPointer<KovaNet::KovaPipeServer>;

} // namespace KovaSupport
