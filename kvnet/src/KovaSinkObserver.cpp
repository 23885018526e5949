/*
 * Turns drop reasons and sink states into short texts and supplies the observer's default
 * notifications, which ignore what they are given. The texts are string literals, so callers may
 * keep the pointers and must not free them.
 */
#include "KovaSinkObserver.hpp"

namespace KovaNet {

const char* toString(KovaSinkDropReason eReason) {
    switch (eReason) {
    case KovaSinkDropReason::UnknownHandle:
        return "unknown handle";
    case KovaSinkDropReason::Malformed:
        return "malformed";
    case KovaSinkDropReason::Deadline:
        return "deadline";
    case KovaSinkDropReason::OverSize:
        return "over size";
    case KovaSinkDropReason::Evicted:
        return "evicted";
    case KovaSinkDropReason::NotPermitted:
        return "not permitted";
    case KovaSinkDropReason::CallbackThrew:
        return "callback threw";
    case KovaSinkDropReason::SinkClosing:
        return "sink closing";
    }
    // Reached for a value outside the listed enumerators, such as a cast integer. Without a
    // default label, compilers can warn when a new enumerator has no case.
    return "unknown";
}

const char* toString(KovaSinkState eState) {
    switch (eState) {
    case KovaSinkState::Serving:
        return "serving";
    case KovaSinkState::Stopped:
        return "stopped";
    case KovaSinkState::Failed:
        return "failed";
    }
    return "unknown";
}

KovaSinkObserver::~KovaSinkObserver() = default;

void KovaSinkObserver::messageTaken(const KovaSinkMessage&) {}

void KovaSinkObserver::messageDropped(const KovaSinkMessage&, KovaSinkDropReason) {}

} // namespace KovaNet
