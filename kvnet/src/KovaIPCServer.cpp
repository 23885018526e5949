/*
 * Waits for a client through waitForClientImpl and turns the result into a connection, an
 * exception or an empty pointer.
 */
#include "KovaIPCServer.hpp"

#include "KovaException.hpp"

namespace KovaNet {

KovaIPCServer::KovaIPCServer() = default;

KovaIPCServer::~KovaIPCServer() = default;

KovaSmartPointer<KovaConnection> KovaIPCServer::waitForClient(bool bIdentify) {
    KovaString sExceptionMessage;
    int nErrorCode = 0;
    KovaSmartPointer<KovaConnection> spConnection =
        waitForClientImpl(bIdentify, sExceptionMessage, nErrorCode);
    if (spConnection) {
        return spConnection;
    }
    // The message alone marks a failure; without one the caller gets an empty pointer and must
    // test it.
    if (!sExceptionMessage.empty()) {
        throw KovaSupport::KovaException(sExceptionMessage, nErrorCode);
    }
    return spConnection;
}

} // namespace KovaNet
