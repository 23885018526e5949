/// @file
/// Conversions between KovaString and zero-terminated character buffers.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <cstddef>

namespace KovaSupport {

/// A copy of the zero-terminated text psz; a null pointer gives the empty string.
KVSUPT_API KovaString KovaStringFromChar(const char* psz);

/// Copies at most nSize - 1 bytes of sText into pBuffer, which the caller provides, and always
/// zero-terminates it (nothing is written when nSize is 0 or pBuffer is null). Returns the
/// number of bytes copied.
KVSUPT_API std::size_t KovaStringToChar(const KovaString& sText, char* pBuffer, std::size_t nSize);

} // namespace KovaSupport
