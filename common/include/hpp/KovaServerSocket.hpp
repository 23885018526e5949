// The TCP server endpoint: listens lazily on an IPv4 port on the first wait and hands out one
// KovaSocketConnection per accepted client. close() from any thread ends a blocked wait.
#pragma once

#include "KovaIPCServer.hpp"
#include "KovaNetExport.hpp"

#include <atomic>

namespace KovaNet {

namespace detail {
class ServerCore;
struct ServerAccess;
} // namespace detail

/// The TCP server endpoint: listens on an IPv4 port from the first wait on, and hands out one
/// KovaSocketConnection per accepted client, owned by the caller. Owns its listening socket.
class KVNET_API KovaServerSocket : public KovaIPCServer {
public:
    /// Stores the values; no system call. sBindAddress is "*" for every address, else a dotted
    /// IPv4 address; port 0 lets the system choose (see getBoundPort()).
    KovaServerSocket(int nPort, int nBacklog, const KovaString& sBindAddress);
    /// Closes.
    ~KovaServerSocket() override;

    /// Returns once the server listens.
    void waitForInit() override;
    /// Stops listening and releases a wait blocked in another thread, whatever the port or bind
    /// address; the next waitForClient listens again. Never throws.
    void close() override;

    /// The configured port.
    virtual int getPort() const;
    /// The configured bind address.
    virtual const KovaString& getBindAddress() const;
    /// Changes the configured port; ignored while listening.
    void setPort(int nPort);
    /// The port actually bound while listening, 0 while not listening.
    int getBoundPort() const;

protected:
    /// Waits for the next client: its connection; empty with a message when the set-up failed;
    /// empty without one when the server was closed or the wait ended quietly.
    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;
    /// Opens the listening socket unless it is open; throws KovaException on failure.
    virtual void init();

    /// The configured port (only its low 16 bits reach the socket).
    std::atomic<int> m_nPort;
    /// The backlog passed to listen.
    int m_nBacklog;
    /// "*" for every address, else a dotted IPv4 address.
    KovaString m_sBindAddress;
    /// The listening socket's internal record: non-null exactly while listening.
    std::atomic<void*> m_pSocketImpl;
    /// Set while the socket listens.
    std::atomic<bool> m_bInitialized;

private:
    friend struct detail::ServerAccess;

    KovaServerSocket();
    KovaServerSocket(const KovaServerSocket&);
    KovaServerSocket& operator=(const KovaServerSocket&);

    // The locks, the wake and the wait loop behind the listening socket; owned.
    detail::ServerCore* m_pCore;
};

} // namespace KovaNet
