// The callback sink's handling of one incoming notification, apart from its thread and server:
// read the handle, find the callback under the registry lock and run it. Internal to the
// library; kept separate so that it can be driven with an in-memory connection.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "KovaConnection.hpp"
#include "KovaSmartPointer.hpp"

namespace KovaNet {
namespace detail {

// Hands the notification on the connection to its callback. Every failure (a short or
// malformed message, a throwing callback) ends only this notification and is logged; returns
// the code of a KovaException, or 0.
int dispatchNotification(KovaCallbackContainer& container,
                         KovaSupport::KovaSmartPointer<KovaConnection>& spConnection,
                         const KovaString& sAddress);

} // namespace detail
} // namespace KovaNet
