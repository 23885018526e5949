/// @file
/// A mutex that the holding thread may take again, and a scoped holder of it.
#pragma once

#include "KovaSupportExport.hpp"

#include <mutex>

namespace KovaSupport {

/// A recursive mutex: the holding thread may lock it again, and unlocks it as often.
class KVSUPT_API KovaCriticalSectionObject {
public:
    /// An unlocked mutex.
    KovaCriticalSectionObject() = default;
    /// Must not be held by any thread when destroyed.
    virtual ~KovaCriticalSectionObject() = default;

    /// Waits until the mutex is free (or held by this thread) and takes it.
    void lock() { m_mutex.lock(); }
    /// Gives up one hold of the calling thread, which must hold it.
    void unlock() { m_mutex.unlock(); }
    /// Takes the mutex if that is possible without waiting; true when taken.
    bool try_lock() { return m_mutex.try_lock(); }

private:
    KovaCriticalSectionObject(const KovaCriticalSectionObject&) = delete;
    KovaCriticalSectionObject& operator=(const KovaCriticalSectionObject&) = delete;

    std::recursive_mutex m_mutex;
};

/// Holds a KovaCriticalSectionObject from construction (when bLock is true) to destruction.
///
/// The holder does not own the object, which must outlive it. A holder takes at most one hold,
/// however often lock() is called.
class KVSUPT_API KovaCriticalSection {
public:
    /// Refers to object and, with bLock, takes it at once.
    explicit KovaCriticalSection(KovaCriticalSectionObject& object, bool bLock = true)
        : m_object(object), m_bLocked(false) {
        if (bLock) {
            lock();
        }
    }
    /// Gives the object up if this holder holds it.
    ~KovaCriticalSection() {
        if (m_bLocked) {
            m_object.unlock();
        }
    }
    /// Takes the object unless this holder already holds it.
    void lock() {
        if (!m_bLocked) {
            m_object.lock();
            m_bLocked = true;
        }
    }
    /// Gives the object up if this holder holds it.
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
