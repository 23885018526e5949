/// @file
/// Base of a library's module object: the auto-init flag and an attach count, with the hooks a
/// library overrides for its global set-up and tear-down.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

/// The base of a library's module object (see Module in libkvnet).
class KVSUPT_API ModuleData {
public:
    /// Keeps bAutoInit; the attach count starts at 0. A derived class decides when to attach.
    explicit ModuleData(bool bAutoInit) : m_bAutoInit(bAutoInit), m_nAttachCount(0) {}
    /// Does nothing; a derived class detaches in its own destructor.
    virtual ~ModuleData();

    /// The library's global set-up; does nothing in the base.
    virtual void attach();
    /// The library's global tear-down; does nothing in the base.
    virtual void detach();

    /// The auto-init flag given at construction.
    bool isAutoInit() const { return m_bAutoInit; }
    /// The attach count.
    int getAttachCount() const { return m_nAttachCount; }

protected:
    /// The object attaches and detaches by itself.
    bool m_bAutoInit;
    /// The number of attachments counted by the derived class.
    int m_nAttachCount;

private:
    ModuleData(const ModuleData&) = delete;
    ModuleData& operator=(const ModuleData&) = delete;
};

} // namespace KovaSupport
