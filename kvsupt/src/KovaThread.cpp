/*
 * Runs an overridable run() on a std::thread and keeps its result, running state and stop request
 * under one mutex. start() creates the thread; threadMain() calls run(), turns exceptions into
 * result codes, then clears the running flag and wakes wait(). Stopping is cooperative: stop()
 * sets a flag that run() has to poll. Two thread-local pointers let the destructor tell
 * threadMain() that run() destroyed the object.
 */
#include "KovaThread.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaWorkInformation.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <system_error>

namespace KovaSupport {

namespace {

// The object whose run() this thread is in, and where its destruction is told: an object that
// its own thread destroys (run() deletes it, or drops its last reference) must not be touched
// once run() returns.
thread_local KovaThread* t_pRunning = nullptr;
thread_local bool* t_pDestroyed = nullptr;

} // namespace

KovaThread::KovaThread(const KovaString& sName)
    : m_sName(sName), m_pWorkInfo(nullptr), m_nPriority(0), m_bRunning(false),
      m_bStopRequested(false), m_nResult(0) {}

KovaThread::~KovaThread() {
    if (t_pRunning == this) {
        *t_pDestroyed = true;
        t_pRunning = nullptr;
    }
    if (m_thread.joinable()) {
        // A thread cannot join itself, so a destructor called from inside run() detaches instead.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

void KovaThread::notify(const KovaNotification& notification) {
    KovaCollaborator::notify(notification);
}

bool KovaThread::start() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A finished thread stays joinable, so start() returns false until join() has been called.
    if (m_thread.joinable() || m_bRunning) {
        return false;
    }
    // Marked running only once the thread exists: a failed start leaves the object as it was.
    try {
        m_thread = std::thread(&KovaThread::threadMain, this);
    } catch (const std::bad_alloc&) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                "KovaThread::start: no memory for a thread");
    }
    // The mutex is still held here, and threadMain() takes it first, so a very short run cannot
    // clear the flag before it is set.
    m_bRunning = true;
    m_bStopRequested = false;
    return true;
}

void KovaThread::stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bStopRequested = true;
}

void KovaThread::setWorkInfo(KovaWorkInformation* pWorkInfo) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pWorkInfo = pWorkInfo;
}

bool KovaThread::wait(int nMilliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative time waits without limit, and zero only tests the state. An object that was never
    // started counts as not running, so the answer is true at once.
    if (nMilliseconds < 0) {
        m_cond.wait(lock, [this] { return !m_bRunning; });
        return true;
    }
    return m_cond.wait_for(lock, std::chrono::milliseconds(nMilliseconds),
                           [this] { return !m_bRunning; });
}

void KovaThread::setPriority(int nPriority) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_nPriority = nPriority;
}

int KovaThread::run() {
    return 0;
}

// The default drops the work information and calls the plain run(), so a subclass may override
// either form.
int KovaThread::run(KovaWorkInformation&) {
    return run();
}

void KovaThread::join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

bool KovaThread::isStopRequested() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bStopRequested;
}

bool KovaThread::isRunning() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bRunning;
}

int KovaThread::getResult() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nResult;
}

void KovaThread::threadMain() {
    int nResult = 0;
    KovaWorkInformation* pWorkInfo = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Read once per run: a later setWorkInfo() has no effect on it. The pointer is not owned
        // and must stay valid until run() returns.
        pWorkInfo = m_pWorkInfo;
    }
    // What is needed after run() is kept here: run() may have destroyed the object.
    const KovaString sName = m_sName;
    bool bDestroyed = false;
    t_pRunning = this;
    t_pDestroyed = &bDestroyed;
    try {
        nResult = pWorkInfo ? run(*pWorkInfo) : run();
    } catch (const KovaException& e) {
        KOVA_LOG(1) << "KovaThread::run: thread " << sName << " ended by exception: " << e.getText()
                    << " (code " << e.getCode() << ")" << endrecord;
        nResult = e.getCode();
    } catch (const std::exception& e) {
        KOVA_LOG(1) << "KovaThread::run: thread " << sName << " ended by exception: " << e.what()
                    << endrecord;
        nResult = -1;
    } catch (...) {
        KOVA_LOG(1) << "KovaThread::run: thread " << sName << " ended by an unknown exception"
                    << endrecord;
        nResult = -1;
    }
    t_pRunning = nullptr;
    t_pDestroyed = nullptr;
    if (bDestroyed) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // Stored under the same lock that clears the running flag, so a caller released by wait()
    // reads the final result.
    m_nResult = nResult;
    m_bRunning = false;
    m_cond.notify_all();
}

} // namespace KovaSupport
