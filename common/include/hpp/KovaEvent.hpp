/// @file
/// A manual-reset event: set wakes every waiter and stays set until reset.
#pragma once

#include "KovaSupportExport.hpp"

#include <condition_variable>
#include <mutex>

namespace KovaSupport {

/// A manual-reset event, safe to use from several threads; not copyable.
class KVSUPT_API KovaEvent {
public:
    /// An event that is not set.
    KovaEvent();
    /// Must have no waiters when destroyed.
    virtual ~KovaEvent();

    /// Sets the event and wakes every waiter; it stays set until reset().
    virtual void set();
    /// Clears the event.
    virtual void reset();
    /// Waits until the event is set or nMilliseconds have passed (a negative value waits without
    /// limit); true when the event is set.
    virtual bool wait(int nMilliseconds);
    /// An opaque handle that identifies the event.
    virtual void* getHandle();
    /// Does nothing; kept for programs that call it.
    virtual void createNotification();
    /// Does nothing; kept for programs that call it.
    virtual void destroyNotification();

private:
    KovaEvent(const KovaEvent&) = delete;
    KovaEvent& operator=(const KovaEvent&) = delete;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSet;
};

} // namespace KovaSupport
