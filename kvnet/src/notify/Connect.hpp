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

} // namespace detail
} // namespace KovaNet
