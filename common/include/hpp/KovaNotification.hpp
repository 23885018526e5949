// A notification that a collaborator hands to its dependents, identified by an int id.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

class KVSUPT_API KovaNotification {
public:
    explicit KovaNotification(int nId) : m_nId(nId) {}
    virtual ~KovaNotification();

    int getId() const { return m_nId; }

private:
    int m_nId;
};

} // namespace KovaSupport
