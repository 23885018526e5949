// Receipts of queued notifications: settled by whoever learns a ticket's outcome (the kept
// channel, the writer, a proxy going), handed to the proxy's handler on the receipt thread in
// ticket order per proxy, under no lock of the library's.
#pragma once

#include "notify/Outcome.hpp"
#include "notify/ProxyState.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace KovaNet {
namespace detail {

// The outcomes as KovaReceipt numbers them (the receipt's unit holds them together).
enum ReceiptOutcome {
    kReceiptDelivered,
    kReceiptRefused,
    kReceiptUnconfirmed,
    kReceiptNotSent,
    kReceiptOutcomeUnknown
};

// How long an idle writer or receipt thread stays for more work before it ends.
constexpr std::chrono::seconds kThreadIdle(2);

// A settled ticket and the proxy whose handler gets it. Of a run of one proxy's notes waiting
// together, the first holds the proxy's state for all (one reference per run, not per note).
struct ReceiptNote {
    ProxyState* pState;
    std::shared_ptr<ProxyState> spKeep;
    QueuedTicket ticket;
};

// The ticket nReceipt of owner's is settled: its receipt is due (once; later ones are ignored),
// after those the proxy queued before it.
void settleReceipt(ProxyState& owner, uint64_t nReceipt, int nOutcome, const Failure& f);

// Under the proxy's lock: hands its settled tickets at the front to the receipt thread (started
// when none runs). When it cannot start they wait for the next start; receipts never run on
// the thread that settles them. The receipts' lock is taken after a proxy's, never before.
void postSettledLocked(ProxyState& state);

// For a caller about to wait for receipts: starts the receipt thread if receipts wait and none
// runs; false when it cannot start.
bool resumeReceipts();
// For a caller that holds no lock of the library's and must not return before its receipts
// (a proxy going): when the receipt thread cannot start, gives the waiting receipts here.
void giveWaitingReceiptsHere();

// While one lives on a thread (the outermost one counts), the tickets it settles are marked
// and handed on when it ends, under one lock of each proxy for each run of its tickets (a batch
// of answers costs one hand-over, not one each).
class ReceiptBatch {
public:
    ReceiptBatch();
    ~ReceiptBatch();
    ReceiptBatch(const ReceiptBatch&) = delete;
    ReceiptBatch& operator=(const ReceiptBatch&) = delete;

private:
    bool m_bOuter;
};

// The calling thread runs a receipt handler.
bool inReceiptHandler();

} // namespace detail
} // namespace KovaNet
