/*
 * Defines the destructor out of line, with nothing beyond the default.
 */
#include "KovaWorkInformation.hpp"

namespace KovaSupport {

KovaWorkInformation::~KovaWorkInformation() = default;

} // namespace KovaSupport
