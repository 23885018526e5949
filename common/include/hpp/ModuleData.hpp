// Base of a library's module object: the auto-init flag and an attach count, with the hooks a
// library overrides for its global set-up and tear-down.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

class KVSUPT_API ModuleData {
public:
    explicit ModuleData(bool bAutoInit) : m_bAutoInit(bAutoInit), m_nAttachCount(0) {}
    virtual ~ModuleData();

    virtual void attach();
    virtual void detach();

    bool isAutoInit() const { return m_bAutoInit; }
    int getAttachCount() const { return m_nAttachCount; }

protected:
    bool m_bAutoInit;
    int m_nAttachCount;

private:
    ModuleData(const ModuleData&) = delete;
    ModuleData& operator=(const ModuleData&) = delete;
};

} // namespace KovaSupport
