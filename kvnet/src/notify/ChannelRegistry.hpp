// The process's kept channels, one per callback address. A child after fork starts with none:
// the parent's connections and their sequence numbers are not its own.
#pragma once

#include "notify/Message.hpp"

#include "KovaString.hpp"

#include <memory>
#include <sys/types.h>

namespace KovaNet {

using KovaSupport::KovaString;
namespace detail {

class Channel;
struct SinkFacts;

// The address's channel (made for target when there is none yet).
std::shared_ptr<Channel> channelFor(const KovaString& sAddress, const Target& target);
// What is known of the sink at the address (its channel's part).
std::shared_ptr<SinkFacts> sinkFactsFor(const KovaString& sAddress, const Target& target);

// This process's id (renewed in a child after fork without a system call).
pid_t currentPid();

} // namespace detail
} // namespace KovaNet
