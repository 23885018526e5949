/*
 * Supplies the state observer's destructor and a sinkDown that ignores its arguments.
 */
#include "KovaSinkStateObserver.hpp"

namespace KovaNet {

KovaSinkStateObserver::~KovaSinkStateObserver() = default;

void KovaSinkStateObserver::sinkDown(KovaSinkState, const KovaString&) {}

} // namespace KovaNet
