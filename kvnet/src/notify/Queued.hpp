// Queued delivery: a notification is queued on the caller's thread and written by its
// address's writer thread; every one gets a receipt, handed to the proxy's handler on the
// receipt thread in ticket order.
#pragma once

#include "notify/Connect.hpp"
#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"
#include "notify/OwnConnection.hpp"
#include "notify/ProxyState.hpp"
#include "notify/Receipts.hpp"

#include <cstdint>
#include <memory>

namespace KovaNet {
namespace detail {

// Writes a queued notification's content with composer into message, on the route's reused
// connection of its transport, not connected.
void composeQueued(OwnRoute& route, const Composer& composer, Message& message);

// Queues the composed message for the route's writer and returns its ticket; 0 when the
// queue is full and bWait is false. With bWait a full queue is waited on for up to the
// proxy's deadline (ETIMEDOUT, nothing queued), except on the receipt thread, where it fails
// at once.
uint64_t enqueueQueued(const OwnRoute& route, uint32_t nHandle, long nNotificationId,
                       Message& message, const std::shared_ptr<ProxyState>& spState, bool bWait);

// A ticket whose receipt is known at once (an address that is not queued to).
uint64_t receiptNow(const std::shared_ptr<ProxyState>& spState, long nNotificationId, int nOutcome,
                    const Failure& f);

// Waits until every notification the proxy queued before has had its receipt; then, without
// a handler, throws the oldest report not yet given.
void flushQueued(const std::shared_ptr<ProxyState>& spState, const Deadline& deadline);

// The proxy goes: waits until the deadline for its receipts, gives the rest NotSent (still
// queued) or OutcomeUnknown (taken for writing), and returns once its handler had them all.
void closeQueued(const std::shared_ptr<ProxyState>& spState, const Deadline& deadline);

} // namespace detail
} // namespace KovaNet
