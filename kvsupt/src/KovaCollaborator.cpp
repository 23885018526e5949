/*
 * Keeps a list of dependents and passes each notification to them in the order they were added.
 * The pointers are not owned, and a mutex guards the list.
 */
#include "KovaCollaborator.hpp"

#include "KovaDependent.hpp"

#include <algorithm>

namespace KovaSupport {

KovaCollaborator::~KovaCollaborator() = default;

void KovaCollaborator::notify(const KovaNotification& notification) {
    std::vector<KovaDependent*> dependents;
    {
        // Copying the list lets handlers add or remove dependents without deadlocking on the
        // mutex; such changes count from the next notification.
        std::lock_guard<std::mutex> guard(m_mutex);
        dependents = m_dependents;
    }
    for (KovaDependent* pDependent : dependents) {
        pDependent->handleNotification(*this, notification);
    }
}

void KovaCollaborator::addDependent(KovaDependent* pDependent) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (pDependent &&
        std::find(m_dependents.begin(), m_dependents.end(), pDependent) == m_dependents.end()) {
        m_dependents.push_back(pDependent);
    }
}

void KovaCollaborator::removeDependent(KovaDependent* pDependent) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dependents.erase(std::remove(m_dependents.begin(), m_dependents.end(), pDependent),
                       m_dependents.end());
}

} // namespace KovaSupport
