// The listening socket of a server (TCP, UDP or pipe) and everything its waits need: the locks,
// the count of closes, a wake that ends every wait on it, and the one wait loop the servers run.
// A wait leases the socket; a close detaches it and wakes the leases; the descriptors close
// once the last lease ends, so a descriptor number is never used after its close. What differs
// between the servers is what they give it: the socket (opened, bound and listening), what goes
// with it (an Attachment), the kind of wake, and the steps of their waits.
#pragma once

#include "KovaException.hpp"
#include "KovaString.hpp"
#include "platform/Descriptor.hpp"
#include "platform/Wake.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

class ServerCore {
public:
    // pListening mirrors the socket for the server (non-null exactly while listening) and
    // bInitialized follows it; both belong to the server object.
    // Every socket published gets a wake of kind eWake.
    ServerCore(std::atomic<void*>& pListening, std::atomic<bool>& bInitialized,
               WakeKind eWake = WakeKind::Event);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Held by set-up and close: a socket being closed must be gone before a new one binds the
    // same port, or the bind would find the port taken.
    std::mutex& setUpMutex() { return m_setUpMutex; }
    bool listening() const { return m_pListening.load() != nullptr; }
    // Call at the start of a wait, before setting up; pass the result to the lease.
    unsigned beginWait() const { return m_nCloseCount.load(); }
    // What a server keeps with its listening socket (a socket file, say): it goes when the
    // socket does, before the descriptors close.
    class Attachment {
    public:
        virtual ~Attachment() = default;
        // Called by wakeOrDetach(), with the core's lock held, before it wakes the waits.
        virtual void waking() {}
    };

    // Makes socket (bound, ready) the listening socket and wakes waitForInit; takes it and
    // pAttachment over, also when it throws KovaException (pszText, errno). With setUpMutex
    // held.
    void publish(Descriptor socket, const char* pszText,
                 std::unique_ptr<Attachment> pAttachment = nullptr);
    // Removes the listening socket and wakes its waits; false when nothing was listening.
    bool detach();
    // A close that leaves a socket in use to its waits: they are woken (once; a later wait
    // finds the wake still set) and the woken wait detaches it with Lease::detach(). A socket
    // nobody of this process uses is detached at once.
    enum class Closing { Nothing, Released, Woken, WakeFailed };
    Closing wakeOrDetach(int& nWakeError);
    // True once a close ran since beginWait() gave nCloseCount.
    bool closedSince(unsigned nCloseCount) const { return m_nCloseCount.load() != nCloseCount; }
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
        // Detaches the leased socket if it is still the listening one.
        void detach() const;

    private:
        ServerCore& m_core;
        Cell* m_pCell = nullptr;
    };

    // The start of a wait: the close count, then the server's set-up (its virtual init); false
    // with the set-up failure's text and code in the out-parameters when it threw.
    template <typename SetUp>
    bool beginWait(SetUp setUp, unsigned& nCloseCount, KovaSupport::KovaString& sExceptionMessage,
                   int& nErrorCode);

    // What one step of a wait came to. Nothing waits again quietly; End ends the wait;
    // Failed pauses (unless woken first), then waits again; PauseThenEnd pauses likewise, then
    // ends the wait.
    enum class Step { Got, Nothing, End, Failed, PauseThenEnd };
    // How a wait ended: it got something, a close or wake ended it, or a step did.
    enum class Outcome { Got, Woken, Ended };

    // The servers' one wait loop. It tries attempt(socket) (first at once when bTryFirst,
    // else after the socket is readable) until a step ends the wait or a close wakes it
    // (a wake wins over a ready socket). A readiness wait that fails gives failed(errno);
    // one that finds the socket in error or hung up but not readable gives unready(socket).
    // Pauses last nPauseMs. announce() runs before each wait that follows anything but
    // Nothing.
    template <typename Announce, typename Attempt, typename Failure, typename Unready>
    static Outcome waitLoop(const Lease& lease, bool bTryFirst, int nPauseMs, Announce announce,
                            Attempt attempt, Failure failed, Unready unready);
    // As above, with a socket that is not readable tried like a readable one.
    template <typename Announce, typename Attempt, typename Failure>
    static Outcome waitLoop(const Lease& lease, bool bTryFirst, int nPauseMs, Announce announce,
                            Attempt attempt, Failure failed) {
        return waitLoop(lease, bTryFirst, nPauseMs, announce, attempt, failed, attempt);
    }

private:
    enum class Ready { Readable, Unready, Woken, Failed };
    static Ready waitReadable(const Lease& lease);
    static bool pauseUnlessWoken(const Lease& lease, int nMillis);
    void release(Cell* pCell);
    bool detachLocked();
    // A cell inherited from the parent process: its leases and its waits are the parent's, and
    // its wake, shared with the parent, would end the parent's waits. With m_mutex held.
    void adoptLocked(Cell& cell, bool bNeedsWake) const;

    std::atomic<void*>& m_pListening;
    std::atomic<bool>& m_bInitialized;
    const WakeKind m_eWake;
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

template <typename Announce, typename Attempt, typename Failure, typename Unready>
ServerCore::Outcome ServerCore::waitLoop(const Lease& lease, bool bTryFirst, int nPauseMs,
                                         Announce announce, Attempt attempt, Failure failed,
                                         Unready unready) {
    bool bAnnounce = true;
    bool bWait = !bTryFirst;
    for (;;) {
        if (!lease.current()) {
            return Outcome::Woken;
        }
        if (bAnnounce) {
            announce();
        }
        bAnnounce = true;
        Step eStep = Step::Nothing;
        if (!bWait) {
            eStep = attempt(lease.socket());
        } else {
            switch (waitReadable(lease)) {
            case Ready::Woken:
                return Outcome::Woken;
            case Ready::Failed:
                eStep = failed(errno);
                break;
            case Ready::Unready:
                eStep = unready(lease.socket());
                break;
            case Ready::Readable:
                eStep = attempt(lease.socket());
                break;
            }
        }
        bWait = true;
        switch (eStep) {
        case Step::Got:
            return Outcome::Got;
        case Step::Nothing:
            bAnnounce = false;
            continue;
        case Step::End:
            return Outcome::Ended;
        case Step::Failed:
        case Step::PauseThenEnd:
            if (pauseUnlessWoken(lease, nPauseMs)) {
                return Outcome::Woken;
            }
            if (eStep == Step::PauseThenEnd) {
                return Outcome::Ended;
            }
            continue;
        }
    }
}

} // namespace detail
} // namespace KovaNet
