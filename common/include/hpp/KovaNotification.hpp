/// @file
/// A notification that a collaborator hands to its dependents, identified by an int id.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

/// A notification identified by an int id; derive to carry more.
class KVSUPT_API KovaNotification {
public:
    /// A notification with the id nId.
    explicit KovaNotification(int nId) : m_nId(nId) {}
    /// Does nothing.
    virtual ~KovaNotification();

    /// The id given at construction.
    int getId() const { return m_nId; }

private:
    int m_nId;
};

} // namespace KovaSupport
