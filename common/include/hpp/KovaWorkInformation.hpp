/// @file
/// What a program hands to a thread's run(KovaWorkInformation&); derive to carry real data.
#pragma once

#include "KovaSupportExport.hpp"

namespace KovaSupport {

/// The work a program hands to a KovaThread (see KovaThread::setWorkInfo()).
class KVSUPT_API KovaWorkInformation {
public:
    /// Carries nothing.
    KovaWorkInformation() = default;
    /// Does nothing.
    virtual ~KovaWorkInformation();
};

} // namespace KovaSupport
