/*
 * Defines the destructor out of line, with the compiler's default behaviour.
 */
#include "KovaNotification.hpp"

namespace KovaSupport {

KovaNotification::~KovaNotification() = default;

} // namespace KovaSupport
