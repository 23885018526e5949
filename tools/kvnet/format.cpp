// How kvnet writes what it reports.
#include "format.hpp"

#include "options.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

using KovaNet::KovaSinkDropReason;
using KovaNet::KovaSinkStatistics;

namespace kvtool {

namespace {

// The length of the well-formed UTF-8 sequence at p (at most nLeft bytes), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t nLeft) {
    std::size_t n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (n == 0 || n > nLeft || p[0] >= 0xf8) {
        return 0;
    }
    // Every byte after the first must have the form 10xxxxxx. The sequence c3 a9 passes and gives
    // 2, while c3 28 fails because 28 is plain ASCII.
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
    }
    // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF.
    if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) ||
        (p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90)) {
        // These sequences pass the loop above and are wrong only in their value. For example ed a0
        // 80 has valid continuation bytes but would decode to U+D800, a surrogate, and e0 80 80
        // spells U+0000 in three bytes.
        return 0;
    }
    return n;
}

} // namespace

std::string timestamp(bool bUtc) {
    struct timespec ts;
    // Seconds and microseconds come from this one reading; two readings could straddle a second
    // boundary and give a time almost a second off.
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    if (bUtc) {
        gmtime_r(&ts.tv_sec, &tmNow);
    } else {
        localtime_r(&ts.tv_sec, &tmNow);
    }
    char szZone[48] = "Z";
    if (!bUtc) {
        long nOffset = tmNow.tm_gmtoff / 60;
        // The sign is taken first and the rest is computed on the absolute value, since / and %
        // would both carry the minus. For -12600 seconds nOffset is -210, which prints as -03:30;
        // for -30 minutes the hours are 0 and would lose the sign altogether.
        char cSign = nOffset < 0 ? '-' : '+';
        nOffset = nOffset < 0 ? -nOffset : nOffset;
        std::snprintf(szZone, sizeof szZone, "%c%02ld:%02ld", cSign, nOffset / 60, nOffset % 60);
    }
    // The fraction is cut to microseconds, not rounded, and padded to six digits: 1234567 ns
    // prints as .001234.
    char sz[128];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%s", tmNow.tm_year + 1900,
                  tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec,
                  ts.tv_nsec / 1000, szZone);
    return sz;
}

std::string toHex(const std::string& sBytes, bool bSpaced) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < sBytes.size(); ++i) {
        if (bSpaced && i > 0) {
            s += ' ';
        }
        // Without the unsigned cast a byte such as 0xaf could be negative, and c >> 4 would index
        // outside kDigits. Here it gives 10 and 15, hence "af".
        unsigned char c = static_cast<unsigned char>(sBytes[i]);
        s += kDigits[c >> 4];
        s += kDigits[c & 0x0f];
    }
    return s;
}

std::string jsonString(const std::string& s) {
    std::string sOut = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    // The loop header has no increment because a step may cover one byte or a whole UTF-8
    // sequence. The branch for bytes from 0x80 up advances i itself and continues past the ++i at
    // the end.
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            sOut += '\\';
            sOut += static_cast<char>(c);
        } else if (c == '\n') {
            sOut += "\\n";
        } else if (c == '\t') {
            sOut += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\u%04x", c);
            sOut += sz;
        } else if (c >= 0x80) {
            std::size_t n = utf8Length(p + i, s.size() - i);
            if (n == 0) {
                char sz[8];
                std::snprintf(sz, sizeof sz, "\\u%04x", c);
                sOut += sz;
                ++i;
            } else {
                sOut.append(s, i, n);
                i += n;
            }
            continue;
        } else {
            sOut += static_cast<char>(c);
        }
        ++i;
    }
    return sOut + "\"";
}

std::string jsonKey(const char* pszText) {
    std::string s = pszText;
    // Only spaces are replaced, and printStatistics puts the result between quotes without
    // jsonString. A reason's text must therefore contain no quote, backslash or control character,
    // or the JSON line breaks.
    for (char& c : s) {
        if (c == ' ') {
            c = '_';
        }
    }
    return s;
}

// Collects the drop counts once and builds both forms of the list from them. The total is the sum
// over the reasons, so it always agrees with the details printed beside it.
void printStatistics(const KovaSinkStatistics& stats, bool bJson) {
    uint64_t nDropped = 0;
    std::string sReasons;
    std::string sJsonReasons;
    // The casts rely on the reasons being numbered from 0 without gaps up to the count.
    for (int i = 0; i < KovaNet::kKovaSinkDropReasonCount; ++i) {
        auto eReason = static_cast<KovaSinkDropReason>(i);
        uint64_t n = stats.dropped(eReason);
        nDropped += n;
        // JSON lists each reason even at 0, so a reader finds the same keys in every record. The
        // leading comma is right because "total" always comes before these entries.
        sJsonReasons += ",\"" + jsonKey(KovaNet::toString(eReason)) + "\":" + std::to_string(n);
        // The text form names only reasons that occurred. Counts of 2 and 1 for reasons a and b
        // give " (a 2, b 1)", and with no drops the string stays empty and no parentheses appear.
        if (n > 0) {
            sReasons += std::string(sReasons.empty() ? " (" : ", ") + KovaNet::toString(eReason) +
                        " " + std::to_string(n);
        }
    }
    if (!sReasons.empty()) {
        sReasons += ")";
    }
    if (bJson) {
        writeLine(stdout,
                  "{\"time\":" + jsonString(timestamp(true)) +
                      ",\"statistics\":{\"delivered\":" + std::to_string(stats.nDelivered) +
                      ",\"dropped\":{\"total\":" + std::to_string(nDropped) + sJsonReasons +
                      "},\"bytes_received\":" + std::to_string(stats.nBytesReceived) +
                      ",\"connections_accepted\":" + std::to_string(stats.nConnectionsAccepted) +
                      ",\"connections_open\":" + std::to_string(stats.nConnectionsOpen) +
                      ",\"datagrams\":" + std::to_string(stats.nDatagrams) + "}}");
        return;
    }
    writeLine(stderr, "kvnet sink: statistics: delivered " + std::to_string(stats.nDelivered) +
                          ", dropped " + std::to_string(nDropped) + sReasons + ", received " +
                          std::to_string(stats.nBytesReceived) + " bytes in " +
                          std::to_string(stats.nConnectionsAccepted) + " connections and " +
                          std::to_string(stats.nDatagrams) + " datagrams, " +
                          std::to_string(stats.nConnectionsOpen) + " connections open");
}

} // namespace kvtool
