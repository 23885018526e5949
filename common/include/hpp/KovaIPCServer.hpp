// The abstract server endpoint: waitForClient blocks until a client arrives and hands back its
// connection; an empty result without an exception means the server was closed.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

class KVNET_API KovaIPCServer : public KovaSupport::KovaObjectBase {
public:
    KovaIPCServer();
    ~KovaIPCServer() override;

    // Throws KovaException with the text and code the server reported.
    virtual KovaSmartPointer<KovaConnection> waitForClient(bool bIdentify);
    virtual void waitForInit() = 0;
    virtual void close() = 0;

private:
    virtual KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) = 0;

    KovaIPCServer(const KovaIPCServer&);
    KovaIPCServer& operator=(const KovaIPCServer&);
};

} // namespace KovaNet
