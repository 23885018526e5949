#include "platform/ServerCore.hpp"

#include "platform/SocketOps.hpp"
#include "platform/Wake.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace KovaNet {
namespace detail {

struct ServerCore::Cell {
    Cell(Descriptor fd, WakeKind eWake, std::unique_ptr<Attachment> pWith)
        : socket(std::move(fd)), waker(eWake), pAttachment(std::move(pWith)) {}
    Descriptor socket;
    // Woken when a close detaches the cell, or leaves it to its waits.
    ServerWake waker;
    // Declared after the descriptors, so it goes before they close.
    std::unique_ptr<Attachment> pAttachment;
    // The waker was set by wakeOrDetach().
    bool bWoken = false;
    // Leases held; the descriptors close when the cell is detached and this reaches 0.
    int nUsers = 0;
    bool bDetached = false;
    // The process whose leases nUsers counts and whose waits the waker ends.
    pid_t nProcess = ::getpid();
};

void ServerCore::adoptLocked(Cell& cell, bool bNeedsWake) const {
    pid_t nSelf = ::getpid();
    if (cell.nProcess == nSelf) {
        return;
    }
    cell.nProcess = nSelf;
    cell.nUsers = 0;
    cell.bWoken = false;
    if (bNeedsWake) {
        try {
            cell.waker = ServerWake(m_eWake);
        } catch (const KovaSupport::KovaException&) {
            // Keeps the shared one: a close here may then end a wait of the parent's too.
        }
    }
}

ServerCore::WaitScope::WaitScope(ServerCore& core) : m_core(core) {
    std::lock_guard<std::mutex> lock(core.m_mutex);
    pid_t nSelf = ::getpid();
    if (core.m_nWaitersProcess != nSelf) {
        core.m_nWaitersProcess = nSelf;
        core.m_nWaiters = 0;
    }
    ++core.m_nWaiters;
}

ServerCore::WaitScope::~WaitScope() {
    // Notified under the lock: once the destructor sees no waiter, this thread is done with
    // every part of the server but the unlock itself.
    std::lock_guard<std::mutex> lock(m_core.m_mutex);
    --m_core.m_nWaiters;
    m_core.m_waiterLeft.notify_all();
}

void ServerCore::waitForWaiters() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A wait that read the close count after the destructor's close() could open a socket of
    // its own and block on it: refuse every later lease and detach what such a wait opened.
    m_bEnding = true;
    m_nCloseCount.fetch_add(1);
    detachLocked();
    if (m_nWaitersProcess != ::getpid()) {
        return; // the waits counted are another process's
    }
    m_waiterLeft.wait(lock, [this] { return m_nWaiters == 0; });
}

ServerCore::ServerCore(std::atomic<void*>& pListening, std::atomic<bool>& bInitialized,
                       WakeKind eWake)
    : m_pListening(pListening), m_bInitialized(bInitialized), m_eWake(eWake) {}

ServerCore::~ServerCore() {
    std::lock_guard<std::mutex> setUp(m_setUpMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    detachLocked();
}

ServerCore::Lease::Lease(ServerCore& core) : m_core(core) {
    std::lock_guard<std::mutex> lock(core.m_mutex);
    m_pCell = static_cast<Cell*>(core.m_pListening.load());
    if (m_pCell) {
        core.adoptLocked(*m_pCell, true);
        ++m_pCell->nUsers;
    }
}

ServerCore::Lease::Lease(ServerCore& core, unsigned nCloseCount) : m_core(core) {
    std::lock_guard<std::mutex> lock(core.m_mutex);
    Cell* pCell = static_cast<Cell*>(core.m_pListening.load());
    if (!pCell) {
        return;
    }
    if (core.m_bEnding || core.m_nCloseCount.load() != nCloseCount) {
        // close() ran while this wait was starting (perhaps before the set-up had opened the
        // socket): the wait must end, and the socket opened for it must not stay behind.
        core.detachLocked();
        return;
    }
    core.adoptLocked(*pCell, true);
    ++pCell->nUsers;
    m_pCell = pCell;
}

ServerCore::Lease::~Lease() {
    if (m_pCell) {
        m_core.release(m_pCell);
    }
}

int ServerCore::Lease::socket() const {
    return m_pCell ? m_pCell->socket.get() : -1;
}

int ServerCore::Lease::wake() const {
    return m_pCell ? m_pCell->waker.fd() : -1;
}

bool ServerCore::Lease::current() const {
    // The cell cannot be freed (nor its address reused) while it is leased.
    return m_pCell && m_core.m_pListening.load() == m_pCell;
}

void ServerCore::Lease::detach() const {
    std::lock_guard<std::mutex> lock(m_core.m_mutex);
    if (m_pCell && m_core.m_pListening.load() == m_pCell) {
        m_core.m_nCloseCount.fetch_add(1);
        m_core.detachLocked();
    }
}

void ServerCore::release(Cell* pCell) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--pCell->nUsers == 0 && pCell->bDetached) {
        delete pCell;
    }
}

void ServerCore::publish(Descriptor socket, const char* pszText,
                         std::unique_ptr<Attachment> pAttachment) {
    Cell* pCell = nullptr;
    try {
        pCell = new Cell(std::move(socket), m_eWake, std::move(pAttachment));
    } catch (const KovaSupport::KovaException& e) {
        throw KovaSupport::KovaException(pszText, e.getCode());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pListening.store(pCell);
    m_bInitialized.store(true);
    m_initCondition.notify_all();
}

bool ServerCore::detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCloseCount.fetch_add(1);
    return detachLocked();
}

ServerCore::Closing ServerCore::wakeOrDetach(int& nWakeError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCloseCount.fetch_add(1);
    Cell* pCell = static_cast<Cell*>(m_pListening.load());
    if (!pCell) {
        return Closing::Nothing;
    }
    adoptLocked(*pCell, true);
    if (pCell->nUsers == 0) {
        detachLocked();
        return Closing::Released;
    }
    if (pCell->pAttachment) {
        pCell->pAttachment->waking();
    }
    if (!pCell->bWoken) {
        nWakeError = pCell->waker.wake();
        if (nWakeError != 0) {
            return Closing::WakeFailed;
        }
        pCell->bWoken = true;
    }
    return Closing::Woken;
}

bool ServerCore::detachLocked() {
    Cell* pCell = static_cast<Cell*>(m_pListening.load());
    if (!pCell) {
        return false;
    }
    m_pListening.store(nullptr);
    m_bInitialized.store(false);
    pCell->bDetached = true;
    // In a forked child nothing of this process uses the cell: its copies of the descriptors
    // close, and the parent's waits are not woken.
    adoptLocked(*pCell, false);
    if (pCell->nUsers == 0) {
        delete pCell;
    } else {
        pCell->waker.wake();
    }
    return true;
}

void ServerCore::waitForInit() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_initCondition.wait(lock, [this] { return m_bInitialized.load(); });
}

int ServerCore::listener() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Cell* pCell = static_cast<Cell*>(m_pListening.load());
    return pCell ? pCell->socket.get() : -1;
}

// Failed leaves errno set.
ServerCore::Ready ServerCore::waitReadable(const Lease& lease) {
    if (lease.socket() < 0) {
        return Ready::Woken;
    }
    pollfd fds[2] = {{lease.socket(), POLLIN, 0}, {lease.wake(), POLLIN, 0}};
    int n = pollFor(fds, lease.wake() >= 0 ? 2 : 1, -1);
    if (n < 0) {
        return Ready::Failed;
    }
    // The wake is tested first: a close wins over a pending client.
    if (n == 0 || (lease.wake() >= 0 && fds[1].revents != 0)) {
        return Ready::Woken;
    }
    return (fds[0].revents & POLLIN) != 0 ? Ready::Readable : Ready::Unready;
}

bool ServerCore::pauseUnlessWoken(const Lease& lease, int nMillis) {
    if (lease.wake() < 0) {
        return true;
    }
    pollfd pfd = {lease.wake(), POLLIN, 0};
    return pollFor(&pfd, 1, nMillis) > 0;
}

} // namespace detail
} // namespace KovaNet
