// The observed side: keeps a list of dependents and hands each notification to all of them.
#pragma once

#include "KovaSupportExport.hpp"

#include <mutex>
#include <vector>

namespace KovaSupport {

class KovaDependent;
class KovaNotification;

class KVSUPT_API KovaCollaborator {
public:
    KovaCollaborator() = default;
    virtual ~KovaCollaborator();

    // Calls handleNotification on every dependent, in the order they were added.
    virtual void notify(const KovaNotification& notification);

    // The dependents are not owned; each is added at most once.
    void addDependent(KovaDependent* pDependent);
    void removeDependent(KovaDependent* pDependent);

private:
    KovaCollaborator(const KovaCollaborator&) = delete;
    KovaCollaborator& operator=(const KovaCollaborator&) = delete;

    std::mutex m_mutex;
    std::vector<KovaDependent*> m_dependents;
};

} // namespace KovaSupport
