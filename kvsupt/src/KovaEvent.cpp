/*
 * Implements an event as a flag under a mutex with a condition variable: set() wakes all waiters,
 * and the flag stays up until reset().
 */
#include "KovaEvent.hpp"

#include <chrono>

namespace KovaSupport {

KovaEvent::KovaEvent() : m_bSet(false) {}

KovaEvent::~KovaEvent() = default;

void KovaEvent::set() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSet = true;
    m_cond.notify_all();
}

void KovaEvent::reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSet = false;
}

bool KovaEvent::wait(int nMilliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (nMilliseconds < 0) {
        m_cond.wait(lock, [this] { return m_bSet; });
        return true;
    }
    // False means the flag was still down when the time ran out; zero merely polls it.
    return m_cond.wait_for(lock, std::chrono::milliseconds(nMilliseconds),
                           [this] { return m_bSet; });
}

void* KovaEvent::getHandle() {
    return this;
}

void KovaEvent::createNotification() {}

void KovaEvent::destroyNotification() {}

} // namespace KovaSupport
