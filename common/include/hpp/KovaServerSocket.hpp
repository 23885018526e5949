// The TCP server endpoint: listens lazily on an IPv4 port on the first wait and hands out one
// KovaSocketConnection per accepted client. close() from any thread ends a blocked wait; the
// protected helpers let derived servers share the listening-socket bookkeeping and the wake.
#pragma once

#include "KovaIPCServer.hpp"
#include "KovaNetExport.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace KovaNet {

namespace detail {
struct ServerAccess;
}

class KVNET_API KovaServerSocket : public KovaIPCServer {
public:
    // Stores the values; no system call.
    KovaServerSocket(int nPort, int nBacklog, const KovaString& sBindAddress);
    ~KovaServerSocket() override;

    // Returns once the server listens.
    void waitForInit() override;
    // Stops listening and releases a wait blocked in another thread.
    void close() override;

    virtual int getPort() const;
    virtual const KovaString& getBindAddress() const;
    // Changes the configured port; ignored while listening.
    void setPort(int nPort);
    // The port actually bound while listening, 0 while not listening.
    int getBoundPort() const;

protected:
    // The listening socket with its wake descriptor; opaque outside the server.
    struct SocketCell;

    enum WaitResult { Readable, Woken, TimedOut, Failed };

    // Holds the listening descriptors open while a waiter uses them; close() defers closing
    // them until the last lease ends, so a descriptor number is never used after its close.
    class KVNET_API SocketLease {
    public:
        // Leases the current listening socket, if any.
        explicit SocketLease(KovaServerSocket& server);
        // As above, but when close() ran since beginWait() returned nCloseCount, the socket
        // is closed instead and nothing is leased.
        SocketLease(KovaServerSocket& server, unsigned nCloseCount);
        ~SocketLease();
        // The listening descriptor, -1 when nothing is leased.
        int socket() const;
        // False once close() has run on the leased socket (or nothing is leased).
        bool current() const;

    private:
        friend class KovaServerSocket;
        SocketLease(const SocketLease&);
        SocketLease& operator=(const SocketLease&);
        KovaServerSocket& m_server;
        SocketCell* m_pCell;
    };

    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;
    // Opens the listening socket unless it is open; throws KovaException on failure.
    virtual void init();

    // Call at the start of a wait, before init(); pass the result to SocketLease.
    unsigned beginWait() const;
    // The start of a wait: beginWait() into nCloseCount, then the virtual init(); false with
    // the set-up failure's text and code in the out-parameters when it threw.
    bool setUpForWait(unsigned& nCloseCount, KovaString& sExceptionMessage, int& nErrorCode);
    // Makes nSocket (bound, ready) the listening socket, sets m_bInitialized and wakes
    // waitForInit(); takes ownership of nSocket, also when it throws. Call with
    // m_setUpMutex held, after finding no listening socket.
    void publishSocket(int nSocket);
    // Removes the listening socket, clears m_bInitialized and wakes its waiters; false when
    // nothing was listening.
    bool detachSocket();
    // Blocks until the leased socket is readable or close() runs; nTimeoutMs -1 waits forever.
    WaitResult waitReadable(const SocketLease& lease, int nTimeoutMs) const;
    // Sleeps nMillis unless close() runs first; true when woken by close().
    bool pauseUnlessWoken(const SocketLease& lease, int nMillis) const;

    std::atomic<int> m_nPort;
    int m_nBacklog;
    KovaString m_sBindAddress;
    // Non-null exactly while listening.
    std::atomic<SocketCell*> m_pSocketImpl;
    std::atomic<bool> m_bInitialized;
    // Held by init() and close(): a socket being closed must be gone before a new one binds
    // the same port, or the bind would find the port taken.
    std::mutex m_setUpMutex;

private:
    friend struct detail::ServerAccess;

    KovaServerSocket();
    KovaServerSocket(const KovaServerSocket&);
    KovaServerSocket& operator=(const KovaServerSocket&);

    void releaseCell(SocketCell* pCell);
    // detachSocket() with m_mutex held.
    bool detachLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_initCondition;
    std::atomic<unsigned> m_nCloseCount;
};

} // namespace KovaNet
