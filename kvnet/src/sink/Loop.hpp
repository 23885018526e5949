// The callback sink's event loop: it waits on the listening socket and every accepted
// connection at once, gathers each message into its connection's own buffer, and dispatches the
// complete ones one at a time, in the order they complete. No peer can hold it: a message has a
// deadline as a whole, incomplete connections and the bytes they hold are capped in all and per
// peer, and at a cap the oldest incomplete connection of the peer over its share is dropped.
// The loop runs a turn at a time (turn()); the sink's thread calls it until it ends, and owns
// nothing of it but that call. Its state and jobs: sink/LoopState.hpp.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "platform/Wake.hpp"
#include "sink/SinkShared.hpp"

#include <atomic>
#include <memory>

namespace KovaNet {
namespace detail {

struct DispatchState;

namespace loop {
struct LoopState;
}

class SinkLoop {
public:
    // Sets the loop up (its epoll descriptor); throws KovaException when that fails.
    SinkLoop(const SinkEndpoint& endpoint, KovaCallbackContainer& container,
             const SinkLimits& limits, SinkShared& shared, const Waker& waker,
             const std::atomic<bool>& bClosing, DispatchState& dispatch);
    ~SinkLoop();

    // One turn, on whichever thread drives the loop: waits at most nTimeoutMs (-1: until
    // something is due or happens) for events, handles them, expires the timers and dispatches
    // what completed. Returns false once the loop has ended: bClosing was set (what was not
    // dispatched is dropped) or the loop failed; no turn serves after that. An exception
    // inside the loop ends it as a failure, never silently: logged at level 1, the listener
    // closed at once, framed messages read answered "sink closing", the shared state Failed.
    bool turn(int nTimeoutMs);

    // The code of the last failure of a callback (0 if none), -1 once the loop itself failed.
    int result() const;

private:
    SinkLoop(const SinkLoop&) = delete;
    SinkLoop& operator=(const SinkLoop&) = delete;

    bool failed(int nCode);

    std::unique_ptr<loop::LoopState> m_pState;
};

} // namespace detail
} // namespace KovaNet
