// The process's kept channels, one per callback address. A child after fork starts with none:
// the parent's connections and their sequence numbers are not its own.
#pragma once

#include "notify/Message.hpp"

#include "KovaString.hpp"

#include <atomic>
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

// This process's id, renewed in a child by the fork handler; 0 until the registry is set up.
extern std::atomic<pid_t> g_nCachedPid;
// Sets the registry (and its fork handler) up, then gives the id.
pid_t currentPidFirst();

// This process's id (renewed in a child after fork without a system call). Inline: it is read
// on every notification.
inline pid_t currentPid() {
    pid_t nPid = g_nCachedPid.load(std::memory_order_acquire);
    return nPid != 0 ? nPid : currentPidFirst();
}

} // namespace detail
} // namespace KovaNet
