/// @file
/// A named thread object: start() runs run() on a new thread, and the owner can wait for that
/// thread to end. An exception that leaves run() is logged and ends the thread, never the process.
#pragma once

#include "KovaCollaborator.hpp"
#include "KovaObjectBase.hpp"
#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace KovaSupport {

class KovaWorkInformation;

/// A named thread object: start() runs run() on a new thread.
///
/// Derive and override run() (or run(KovaWorkInformation&)). An exception that leaves run() is
/// logged at level 1 and ends the thread, never the process; getResult() then gives the
/// KovaException's code, or -1 for any other exception. Reference counted; not copyable.
/// The destructor waits for the thread. The object may also be destroyed by its own thread from
/// inside run() (deleted, or its last reference released there): the thread then touches
/// nothing of it after run() returns, and its result is not kept.
class KVSUPT_API KovaThread : public KovaCollaborator, public KovaObjectBase {
public:
    /// A thread object named sName; nothing is started.
    explicit KovaThread(const KovaString& sName);
    /// Waits for a started thread to end; a thread that destroys its own object detaches.
    ~KovaThread() override;

    /// Hands the notification to the dependents (see KovaCollaborator::notify()).
    void notify(const KovaNotification& notification) override;
    /// Starts run() on a new thread; false when the thread was already started. Throws
    /// std::system_error when no thread can be created, and leaves the object not running.
    virtual bool start();
    /// Asks the thread to stop; run() learns of it through isStopRequested().
    virtual void stop();
    /// Makes the thread run run(*pWorkInfo) instead of run(); the caller keeps ownership of
    /// pWorkInfo, which must outlive the thread. Null runs run().
    virtual void setWorkInfo(KovaWorkInformation* pWorkInfo);
    /// Waits until the thread has ended or nMilliseconds have passed (negative: no limit);
    /// true when it has ended (or never started).
    virtual bool wait(int nMilliseconds);
    /// Stores a priority; it has no effect on the thread.
    virtual void setPriority(int nPriority);
    /// The thread's work; returns its result. Returns 0 at once in the base.
    virtual int run();
    /// The thread's work when a work information is set; calls run() in the base.
    virtual int run(KovaWorkInformation& workInfo);

    /// Waits for the thread to end and releases it; the thread itself must not call this.
    void join();
    /// The name given at construction.
    const KovaString& getName() const { return m_sName; }
    /// True once stop() was called (until the next start()).
    bool isStopRequested() const;
    /// True from start() until run() has returned.
    bool isRunning() const;
    /// The value run() returned.
    int getResult() const;

private:
    KovaThread(const KovaThread&) = delete;
    KovaThread& operator=(const KovaThread&) = delete;

    void threadMain();

    KovaString m_sName;
    KovaWorkInformation* m_pWorkInfo;
    int m_nPriority;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_bRunning;
    bool m_bStopRequested;
    int m_nResult;
};

} // namespace KovaSupport
