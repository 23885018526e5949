/// @file
/// The observed side: keeps a list of dependents and hands each notification to all of them.
#pragma once

#include "KovaSupportExport.hpp"

#include <mutex>
#include <vector>

namespace KovaSupport {

class KovaDependent;
class KovaNotification;

/// The observed side of the observer pair: tells its dependents about notifications.
///
/// The list of dependents is guarded by a lock of its own, so dependents may be added and
/// removed from any thread; notify() calls them outside that lock, on the caller's thread.
class KVSUPT_API KovaCollaborator {
public:
    /// A collaborator with no dependents.
    KovaCollaborator() = default;
    /// Forgets the dependents; they are not owned, so none is destroyed.
    virtual ~KovaCollaborator();

    /// Calls handleNotification on every dependent, in the order they were added. A dependent
    /// removed meanwhile may still be called once; an exception from a dependent goes to the
    /// caller and the later dependents are not called.
    virtual void notify(const KovaNotification& notification);

    /// Adds pDependent to the list; the dependents are not owned, so each must outlive its
    /// membership. Each is added at most once; null is ignored.
    void addDependent(KovaDependent* pDependent);
    /// Removes pDependent from the list; an unknown one is ignored.
    void removeDependent(KovaDependent* pDependent);

private:
    KovaCollaborator(const KovaCollaborator&) = delete;
    KovaCollaborator& operator=(const KovaCollaborator&) = delete;

    std::mutex m_mutex;
    std::vector<KovaDependent*> m_dependents;
};

} // namespace KovaSupport
