// A named thread object: start() runs run() on a new thread, and the owner can wait for that
// thread to end. An exception that leaves run() is logged and ends the thread, never the process.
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

class KVSUPT_API KovaThread : public KovaCollaborator, public KovaObjectBase {
public:
    explicit KovaThread(const KovaString& sName);
    // Waits for a started thread to end; a thread that destroys its own object detaches.
    ~KovaThread() override;

    void notify(const KovaNotification& notification) override;
    // Starts run() on a new thread; false when the thread was already started.
    virtual bool start();
    // Asks the thread to stop; run() learns of it through isStopRequested().
    virtual void stop();
    virtual void setWorkInfo(KovaWorkInformation* pWorkInfo);
    // Waits until the thread has ended or nMilliseconds have passed (negative: no limit);
    // true when it has ended (or never started).
    virtual bool wait(int nMilliseconds);
    virtual void setPriority(int nPriority);
    virtual int run();
    virtual int run(KovaWorkInformation& workInfo);

    // Waits for the thread to end and releases it; the thread itself must not call this.
    void join();
    const KovaString& getName() const { return m_sName; }
    bool isStopRequested() const;
    bool isRunning() const;
    // The value run() returned.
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
