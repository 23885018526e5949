/// @file
/// An ordered, growable list of KovaString.
#pragma once

#include "KovaString.hpp"

#include <vector>

namespace KovaSupport {

/// An ordered, growable list of KovaString.
using KovaStringVector = std::vector<KovaString>;

} // namespace KovaSupport
