// The support library's narrow string: a plain byte string, no character-set conversion.
#pragma once

#include <string>

namespace KovaSupport {

using KovaString = std::string;

} // namespace KovaSupport
