/*
 * Supplies the default notification handler, which ignores whatever it is given.
 */
#include "KovaDependent.hpp"

namespace KovaSupport {

KovaDependent::~KovaDependent() = default;

void KovaDependent::handleNotification(KovaCollaborator&, const KovaNotification&) {}

} // namespace KovaSupport
