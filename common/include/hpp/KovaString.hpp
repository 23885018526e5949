/// @file
/// The support library's narrow string: a plain byte string, no character-set conversion.
#pragma once

#include <string>

namespace KovaSupport {

/// A narrow string: a plain byte string; no character-set conversion is made.
using KovaString = std::string;

} // namespace KovaSupport
