// A notification on a connection of its own: connecting within the deadline, composing the
// content once the sink is there, the plain form, or the framed form and the sink's answer.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"

#include "notify/Connect.hpp"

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

// Writes a proxy's content into the connection it is given.
struct Composer {
    void (*pfnCompose)(void* pContext, KovaConnection& connection);
    void* pContext;
};

// sendOnOwnConnection for a proxy's route: the content is composed by composer once the sink
// is connected. The deadline was set at now.
Confirmation sendOnOwnRoute(OwnRoute& route, uint32_t nHandle, long nNotificationId,
                            const Composer& composer, bool bConfirm,
                            Deadline::Clock::time_point now, const Deadline& deadline);

} // namespace detail
} // namespace KovaNet
