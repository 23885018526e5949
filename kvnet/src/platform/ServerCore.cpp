#include "platform/ServerCore.hpp"

#include "platform/SocketOps.hpp"
#include "platform/Wake.hpp"

#include "KovaException.hpp"

#include <cerrno>
#include <cstdint>
#include <unistd.h>
#include <utility>

namespace KovaNet {
namespace detail {

struct ServerCore::Cell {
    explicit Cell(Descriptor fd) : socket(std::move(fd)) {}
    Descriptor socket;
    // Woken when close() detaches the cell.
    Waker waker;
    // Leases held; the descriptors close when the cell is detached and this reaches 0.
    int nUsers = 0;
    bool bDetached = false;
    // The process whose leases nUsers counts and whose waits the waker ends.
    pid_t nProcess = ::getpid();
};

void ServerCore::adoptLocked(Cell& cell, bool bNeedsWake) {
    pid_t nSelf = ::getpid();
    if (cell.nProcess == nSelf) {
        return;
    }
    cell.nProcess = nSelf;
    cell.nUsers = 0;
    if (bNeedsWake) {
        try {
            cell.waker = Waker();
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

ServerCore::ServerCore(std::atomic<void*>& pListening, std::atomic<bool>& bInitialized)
    : m_pListening(pListening), m_bInitialized(bInitialized) {}

ServerCore::~ServerCore() {
    std::lock_guard<std::mutex> setUp(m_setUpMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    detachLocked();
}

ServerCore::Lease::Lease(ServerCore& core) : m_core(core) {
    std::lock_guard<std::mutex> lock(core.m_mutex);
    m_pCell = static_cast<Cell*>(core.m_pListening.load());
    if (m_pCell) {
        adoptLocked(*m_pCell, true);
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
    adoptLocked(*pCell, true);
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

void ServerCore::release(Cell* pCell) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--pCell->nUsers == 0 && pCell->bDetached) {
        delete pCell;
    }
}

void ServerCore::publish(Descriptor socket, const char* pszText) {
    Cell* pCell = nullptr;
    try {
        pCell = new Cell(std::move(socket));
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

// 1 readable, 0 woken, -1 failed (errno set).
int ServerCore::waitReadable(const Lease& lease) {
    if (lease.socket() < 0) {
        return 0;
    }
    switch (detail::waitReadable(lease.socket(), lease.wake(), -1)) {
    case WaitResult::Readable:
        return 1;
    case WaitResult::Failed:
        return -1;
    default:
        return 0;
    }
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
