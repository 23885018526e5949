// How kvnet writes what it reports: times, hex, JSON, the sink's statistics.
#pragma once

#include "KovaSinkObserver.hpp"

#include <string>

namespace kvtool {

// RFC 3339 with microseconds: UTC ("...Z") or local time with its offset ("...+01:00").
std::string timestamp(bool bUtc);
// Two lower-case hex digits a byte, with a space between bytes when bSpaced.
std::string toHex(const std::string& sBytes, bool bSpaced);
// A JSON string: quotes, backslashes and control characters escaped; a byte that is not part
// of well-formed UTF-8 becomes the code point of the same number, so the line stays valid.
std::string jsonString(const std::string& s);
// "dropped_unknown_handle"-like names for JSON, from the reasons' texts.
std::string jsonKey(const char* pszText);
// The sink's statistics: one JSON object on standard output, or one line on standard error.
void printStatistics(const KovaNet::KovaSinkStatistics& stats, bool bJson);

} // namespace kvtool
