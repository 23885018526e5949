// The observer side: an object that a KovaCollaborator tells about notifications.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

class KovaCollaborator;
class KovaNotification;

class KVSUPT_API KovaDependent {
public:
    KovaDependent() = default;
    virtual ~KovaDependent();

    // Called by a collaborator for each notification; does nothing unless overridden.
    virtual void handleNotification(KovaCollaborator& collaborator,
                                    const KovaNotification& notification);
};

} // namespace KovaSupport
