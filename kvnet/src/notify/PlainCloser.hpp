// The closer of notifications cut short: a plain message ends with its connection, so a
// notification whose content could not be written within its deadline must not end with an
// orderly close at once, or a sink would take the part it got as the whole. The closer keeps
// such a connection open, writing nothing more, until the whole-message deadline of this
// library's sink (10 s by default) has passed, so that such a sink drops the message as
// incomplete; then it closes it (an orderly close, never a reset).
//
// One thread at most, started when a connection is handed over and ending when it holds none;
// at most kMaxHeld connections (past that the oldest is closed early). It never delays the
// process's exit (the system closes what it still holds). A child after fork holds nothing:
// its copies of the descriptors are closed and it starts afresh.
#pragma once

#include <chrono>
#include <cstddef>

namespace KovaNet {
namespace detail {

constexpr std::size_t kMaxHeld = 256;
constexpr std::chrono::milliseconds kHoldTime(11000);

// Takes a duplicate of nDescriptor (the caller closes its own) and closes it after kHoldTime.
// Returns false when it could not (no descriptor left): the caller's close is then the end.
bool holdThenClose(int nDescriptor);

// Connections held now (for tests and diagnostics).
std::size_t heldCount();

} // namespace detail
} // namespace KovaNet
