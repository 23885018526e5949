// Connecting to a sink's pipe or TCP address within a notification's deadline, through the
// platform layer, with the texts and codes that the transports' own connections give.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"

#include "platform/Descriptor.hpp"

namespace KovaNet {
namespace detail {

// Connects a stream to the target within the time left, into connection; throws
// KovaException (ETIMEDOUT when no time is left, else the failed step's errno).
void openStream(const Target& target, const Deadline& deadline, Descriptor& connection);

class OwnRoute;
// The same for a proxy's route, whose addresses are worked out already, within nLeftMs (> 0),
// into a descriptor that does not block (a one-message connection needs no TCP_NODELAY: the
// end of its stream pushes the message out).
void openStream(const OwnRoute& route, int nLeftMs, Descriptor& connection);

} // namespace detail
} // namespace KovaNet
