// What a proxy asks of the notifier: a notification on a connection of its own, or over the
// address's kept channel, and the wait for the kept channel's answers.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"
#include "notify/OwnConnection.hpp"
#include "notify/ProxyState.hpp"

#include "KovaString.hpp"

#include <memory>

namespace KovaNet {

using KovaSupport::KovaString;
namespace detail {

// Sends over the address's kept channel; the message's content is composed already and moves
// into the queue. Returns once the notification is written; throws its own failure, or an
// earlier notification's report instead of sending.
void sendKept(const KovaString& sAddress, const Target& target, uint32_t nHandle,
              long nNotificationId, Message& message, const std::shared_ptr<ProxyState>& spState,
              const Deadline& deadline);

// Waits until the address's kept channel has nothing unanswered that was queued before; then
// reports a failure of the proxy.
void flushKept(const KovaString& sAddress, const Target& target,
               const std::shared_ptr<ProxyState>& spState, const Deadline& deadline);

} // namespace detail
} // namespace KovaNet
