/// @file
/// Told the receipt of every notification that a proxy queued.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaReceipt.hpp"

namespace KovaNet {

/// Receives the receipts of a proxy's queued notifications (see
/// KovaProxyDependent::setReceiptHandler). onReceipt runs on the library's receipt thread,
/// never on the writer's and never under a lock a caller of the proxy may hold; a proxy's
/// receipts come in ticket order. A handler that throws is logged at level 1 and the receipt
/// counts as given; one that blocks delays only the receipts after it. A handler may call
/// enqueue (which then never waits: it fails at once when the queue is full) but not flush.
class KVNET_API KovaReceiptHandler {
public:
    virtual ~KovaReceiptHandler();
    /// One notification's receipt.
    virtual void onReceipt(const KovaReceipt& receipt) = 0;
};

} // namespace KovaNet
