// A notification on a connection of its own: connecting within the deadline, composing the
// content once the sink is there, the plain form, or the framed form and the sink's answer.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"

namespace KovaNet {
namespace detail {

// Runs notice.compose on a connection of the target's transport class over nDescriptor (-1:
// none yet), into notice.message, and clears compose.
void composeContent(Notice& notice, int nDescriptor);

// Sends on a connection of its own: the plain form, or with bConfirm the framed form and
// waits for the answer. The head is written into the notice's message. Returns Confirmed or
// Unconfirmed; throws KovaException for failures and refusals.
// pbWritten, when given, is set once any of the message has been written.
Confirmation sendOnOwnConnection(Notice& notice, bool bConfirm, const Deadline& deadline,
                                 bool* pbWritten = nullptr);

} // namespace detail
} // namespace KovaNet
