// The listening socket of a TCP or UDP server and everything its waits need: the locks, the
// count of closes, a wake that ends every wait on it, and the one wait loop both servers run.
// A wait leases the socket; close() detaches it and wakes the leases; the descriptors close
// once the last lease ends, so a descriptor number is never used after its close.
#pragma once

#include "KovaException.hpp"
#include "KovaString.hpp"
#include "platform/Descriptor.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

class ServerCore {
public:
    // pListening mirrors the socket for the server (non-null exactly while listening) and
    // bInitialized follows it; both belong to the server object.
    ServerCore(std::atomic<void*>& pListening, std::atomic<bool>& bInitialized);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Held by set-up and close: a socket being closed must be gone before a new one binds the
    // same port, or the bind would find the port taken.
    std::mutex& setUpMutex() { return m_setUpMutex; }
    bool listening() const { return m_pListening.load() != nullptr; }
    // Call at the start of a wait, before setting up; pass the result to the lease.
    unsigned beginWait() const { return m_nCloseCount.load(); }
    // Makes nSocket (bound, ready) the listening socket and wakes waitForInit; takes it over,
    // also when it throws KovaException (sText, errno). With setUpMutex held.
    void publish(Descriptor socket, const char* pszText);
    // Removes the listening socket and wakes its waits; false when nothing was listening.
    bool detach();
    void waitForInit();
    // The listening descriptor, -1 when not listening.
    int listener() const;
    // Returns once no wait of this process is inside the server any more: the destructor's
    // last step before the server's parts are freed (after close(), which woke them).
    void waitForWaiters();

    // Marks one wait as inside the server for its whole length, so that a destructor on
    // another thread frees nothing it still uses. The first thing a wait makes, the last it
    // lets go.
    class WaitScope {
    public:
        explicit WaitScope(ServerCore& core);
        ~WaitScope();
        WaitScope(const WaitScope&) = delete;
        WaitScope& operator=(const WaitScope&) = delete;

    private:
        ServerCore& m_core;
    };

    struct Cell;

    // Holds the listening descriptors open while a wait uses them.
    class Lease {
    public:
        // Leases the current socket; when close() ran since beginWait() gave nCloseCount, the
        // socket is closed instead and nothing is leased (the wait must end).
        Lease(ServerCore& core, unsigned nCloseCount);
        explicit Lease(ServerCore& core);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        int socket() const;
        int wake() const;
        // False once close() has run on the leased socket (or nothing is leased).
        bool current() const;

    private:
        ServerCore& m_core;
        Cell* m_pCell = nullptr;
    };

    // The start of a wait: the close count, then the server's set-up (its virtual init); false
    // with the set-up failure's text and code in the out-parameters when it threw.
    template <typename SetUp>
    bool beginWait(SetUp setUp, unsigned& nCloseCount, KovaSupport::KovaString& sExceptionMessage,
                   int& nErrorCode);

    // What one attempt on the ready socket came to.
    enum class Step { Got, Nothing, End, Failed };

    // The servers' one wait loop: tries attempt(socket) (first at once when bTryFirst, else
    // after the socket is readable) until it gets something (true) or the wait ends (false:
    // closed, woken, or End). Nothing waits again quietly; Failed, and a failed readiness
    // wait (failed(errno)), pause nPauseMs unless woken first. announce() runs before each
    // wait that follows anything but Nothing.
    template <typename Announce, typename Attempt, typename Failure>
    static bool waitLoop(const Lease& lease, bool bTryFirst, int nPauseMs, Announce announce,
                         Attempt attempt, Failure failed);

private:
    static int waitReadable(const Lease& lease);
    static bool pauseUnlessWoken(const Lease& lease, int nMillis);
    void release(Cell* pCell);
    bool detachLocked();
    // A cell inherited from the parent process: its leases and its waits are the parent's, and
    // its wake, shared with the parent, would end the parent's waits. With m_mutex held.
    static void adoptLocked(Cell& cell, bool bNeedsWake);

    std::atomic<void*>& m_pListening;
    std::atomic<bool>& m_bInitialized;
    std::mutex m_setUpMutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_initCondition;
    std::atomic<unsigned> m_nCloseCount{0};
    // Set by waitForWaiters(): a wait that starts late never leases a socket nothing will close.
    bool m_bEnding = false;
    // Waits inside the server, and the process they belong to (a forked child inherits the
    // count but none of the threads).
    int m_nWaiters = 0;
    pid_t m_nWaitersProcess = 0;
    std::condition_variable m_waiterLeft;
};

template <typename SetUp>
bool ServerCore::beginWait(SetUp setUp, unsigned& nCloseCount,
                           KovaSupport::KovaString& sExceptionMessage, int& nErrorCode) {
    nCloseCount = beginWait();
    try {
        setUp();
    } catch (const KovaSupport::KovaException& e) {
        sExceptionMessage = e.getText();
        nErrorCode = e.getCode();
        return false;
    }
    return true;
}

template <typename Announce, typename Attempt, typename Failure>
bool ServerCore::waitLoop(const Lease& lease, bool bTryFirst, int nPauseMs, Announce announce,
                          Attempt attempt, Failure failed) {
    bool bAnnounce = true;
    bool bWait = !bTryFirst;
    for (;;) {
        if (!lease.current()) {
            return false;
        }
        if (bAnnounce) {
            announce();
        }
        bAnnounce = true;
        if (bWait) {
            int nReady = waitReadable(lease);
            if (nReady == 0) {
                return false; // woken
            }
            if (nReady < 0) {
                failed(errno);
                if (pauseUnlessWoken(lease, nPauseMs)) {
                    return false;
                }
                continue;
            }
        }
        bWait = true;
        switch (attempt(lease.socket())) {
        case Step::Got:
            return true;
        case Step::Nothing:
            bAnnounce = false;
            continue;
        case Step::End:
            return false;
        case Step::Failed:
            if (pauseUnlessWoken(lease, nPauseMs)) {
                return false;
            }
            continue;
        }
    }
}

} // namespace detail
} // namespace KovaNet
