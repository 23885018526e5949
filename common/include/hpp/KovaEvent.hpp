// A manual-reset event: set wakes every waiter and stays set until reset.
#pragma once

#include "KovaSupportExport.hpp"

#include <condition_variable>
#include <mutex>

namespace KovaSupport {

class KVSUPT_API KovaEvent {
public:
    KovaEvent();
    virtual ~KovaEvent();

    virtual void set();
    virtual void reset();
    // Waits until the event is set or nMilliseconds have passed (a negative value waits without
    // limit); true when the event is set.
    virtual bool wait(int nMilliseconds);
    // An opaque handle that identifies the event.
    virtual void* getHandle();
    virtual void createNotification();
    virtual void destroyNotification();

private:
    KovaEvent(const KovaEvent&) = delete;
    KovaEvent& operator=(const KovaEvent&) = delete;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSet;
};

} // namespace KovaSupport
