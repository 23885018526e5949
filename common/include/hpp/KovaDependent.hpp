/// @file
/// The observer side: an object that a KovaCollaborator tells about notifications.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

class KovaCollaborator;
class KovaNotification;

/// The observer side of the observer pair; derive and override handleNotification().
class KVSUPT_API KovaDependent {
public:
    /// A dependent of no collaborator yet (see KovaCollaborator::addDependent()).
    KovaDependent() = default;
    /// Does not remove itself from collaborators: remove it before destroying it.
    virtual ~KovaDependent();

    /// Called by a collaborator for each notification; does nothing unless overridden.
    virtual void handleNotification(KovaCollaborator& collaborator,
                                    const KovaNotification& notification);
};

} // namespace KovaSupport
