// The callback sink's handling of one incoming notification, apart from its thread and server:
// find the callback under the registry lock and run it. Internal to the library; kept separate
// so that it can be driven with an in-memory connection.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "KovaConnection.hpp"
#include "KovaSmartPointer.hpp"

#include <cstdint>
#include <functional>

namespace KovaNet {
namespace detail {

enum class CallbackOutcome { Delivered, UnknownHandle, Threw };

// Runs the callback registered under nHandle with the connection that makeConnection gives
// (called only when a callback is found, under the registry lock). A KovaException from the
// callback gives its code and text, any other exception code 0 and its words. onReturned, when
// given, runs once the callback has returned, still under the lock, so that a thread that takes
// the registry lock after hearing from a callback sees what onReturned recorded. The callback
// reference, the lock and then (by the caller) the connection are released, in that order.
CallbackOutcome
runCallback(KovaCallbackContainer& container, uint32_t nHandle, const KovaString& sAddress,
            const std::function<KovaSmartPointer<KovaConnection>&()>& makeConnection, int& nCode,
            KovaString& sFailure, const std::function<void()>& onReturned = nullptr);

// Reads the handle from the connection and runs its callback. Every failure (a short or
// malformed message, a throwing callback) ends only this notification and is logged; returns
// the code of a KovaException, or 0.
int dispatchNotification(KovaCallbackContainer& container,
                         KovaSupport::KovaSmartPointer<KovaConnection>& spConnection,
                         const KovaString& sAddress);

} // namespace detail
} // namespace KovaNet
