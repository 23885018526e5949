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

// A settled ticket and the proxy whose handler gets it.
using ReceiptNote = std::pair<std::shared_ptr<ProxyState>, QueuedTicket>;

// The ticket nReceipt of spOwner's is settled: its receipt is due (once; later ones are
// ignored), after those the proxy queued before it.
void settleReceipt(const std::shared_ptr<ProxyState>& spOwner, uint64_t nReceipt, int nOutcome,
                   const Failure& f);

// Under the proxy's lock: moves its settled tickets at the front to ready.
void takeSettled(const std::shared_ptr<ProxyState>& spState, std::vector<ReceiptNote>& ready);

// Hands ready to the receipt thread (started when none runs; on the calling thread when it
// cannot start), and empties it.
void postReceipts(std::vector<ReceiptNote>& ready);

// The calling thread runs a receipt handler.
bool inReceiptHandler();

} // namespace detail
} // namespace KovaNet
