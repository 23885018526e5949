// Conversions between KovaString and zero-terminated character buffers.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <cstddef>

namespace KovaSupport {

// A null pointer gives the empty string.
KVSUPT_API KovaString KovaStringFromChar(const char* psz);

// Copies at most nSize - 1 bytes of sText into pBuffer and always zero-terminates it
// (nothing is written when nSize is 0). Returns the number of bytes copied.
KVSUPT_API std::size_t KovaStringToChar(const KovaString& sText, char* pBuffer, std::size_t nSize);

} // namespace KovaSupport
