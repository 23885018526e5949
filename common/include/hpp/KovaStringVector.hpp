// An ordered, growable list of KovaString.
#pragma once

#include "KovaString.hpp"

#include <vector>

namespace KovaSupport {

using KovaStringVector = std::vector<KovaString>;

} // namespace KovaSupport
