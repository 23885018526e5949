// An observer of a callback sink that is also told when the sink's loop ends for good.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaSinkObserver.hpp"

namespace KovaNet {

/// A KovaSinkObserver that is also told, on the sink thread, when the sink stops serving while
/// it still exists: requestStop() was called, or the loop itself failed. Pass it to
/// KovaLibraryCallbackSink::setObserver like any observer; a plain KovaSinkObserver is not told.
class KVNET_API KovaSinkStateObserver : public KovaSinkObserver {
public:
    ~KovaSinkStateObserver() override;

    /// The loop has ended: eState is KovaSinkState::Stopped (sReason "stopped") or
    /// KovaSinkState::Failed (sReason says why). Called once, after the messages not
    /// dispatched have been dropped and the server closed; not called when the sink is
    /// destroyed.
    virtual void sinkDown(KovaSinkState eState, const KovaString& sReason);
};

} // namespace KovaNet
