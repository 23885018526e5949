/// @file
/// The abstract server endpoint: waitForClient blocks until a client arrives and hands back its
/// connection; an empty result without an exception means the server was closed.
#pragma once

#include "KovaConnection.hpp"
#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

/// The server interface every transport implements (TCP, SSL, UDP, local pipe). Reference
/// counted: hold it in a KovaSmartPointer. One thread waits in waitForClient at a time; close()
/// may come from any other thread.
class KVNET_API KovaIPCServer : public KovaSupport::KovaObjectBase {
public:
    /// Makes no system call.
    KovaIPCServer();
    /// Destroys the server; the derived class has closed what it opened.
    ~KovaIPCServer() override;

    /// Blocks until a client arrives and returns its connection, with one reference for the
    /// caller (for UDP, a buffer connection holding one datagram). bIdentify asks the transport
    /// to look up the peer's name. An empty pointer means the server was closed. Throws
    /// KovaException with the text and code the server's waitForClientImpl reported.
    virtual KovaSmartPointer<KovaConnection> waitForClient(bool bIdentify);
    /// Returns once the server is set up and accepts clients.
    virtual void waitForInit() = 0;
    /// Stops the server and releases a waitForClient blocked in another thread, which then
    /// returns an empty pointer.
    virtual void close() = 0;

private:
    virtual KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) = 0;

    KovaIPCServer(const KovaIPCServer&);
    KovaIPCServer& operator=(const KovaIPCServer&);
};

} // namespace KovaNet
