// What a program hands to a thread's run(KovaWorkInformation&); derive to carry real data.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

class KVSUPT_API KovaWorkInformation {
public:
    KovaWorkInformation() = default;
    virtual ~KovaWorkInformation();
};

} // namespace KovaSupport
