// A mutex that the holding thread may take again, and a scoped holder of it.
#pragma once

#include "KovaSupportExport.hpp"

#include <mutex>

namespace KovaSupport {

class KVSUPT_API KovaCriticalSectionObject {
public:
    KovaCriticalSectionObject() = default;
    virtual ~KovaCriticalSectionObject() = default;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    KovaCriticalSectionObject(const KovaCriticalSectionObject&) = delete;
    KovaCriticalSectionObject& operator=(const KovaCriticalSectionObject&) = delete;

    std::recursive_mutex m_mutex;
};

// Holds the object from construction (when bLock is true) to destruction.
class KVSUPT_API KovaCriticalSection {
public:
    explicit KovaCriticalSection(KovaCriticalSectionObject& object, bool bLock = true)
        : m_object(object), m_bLocked(false) {
        if (bLock) {
            lock();
        }
    }
    ~KovaCriticalSection() {
        if (m_bLocked) {
            m_object.unlock();
        }
    }
    void lock() {
        if (!m_bLocked) {
            m_object.lock();
            m_bLocked = true;
        }
    }
    void unlock() {
        if (m_bLocked) {
            m_object.unlock();
            m_bLocked = false;
        }
    }

private:
    KovaCriticalSection(const KovaCriticalSection&) = delete;
    KovaCriticalSection& operator=(const KovaCriticalSection&) = delete;

    KovaCriticalSectionObject& m_object;
    bool m_bLocked;
};

} // namespace KovaSupport
