// KovaIPCServer::waitForClient turns a server's wait result into a connection, an
// exception or an empty pointer.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaIPCServer.hpp"

#include <gtest/gtest.h>

using namespace KovaNet;

TEST(IPCServer, Placeholder) { SUCCEED(); }
