/*
 * Converts between C strings and KovaString, with a null pointer giving an empty string.
 */
#include "KovaStringUtilities.hpp"

#include <cstring>

namespace KovaSupport {

KovaString KovaStringFromChar(const char* psz) {
    return psz ? KovaString(psz) : KovaString();
}

std::size_t KovaStringToChar(const KovaString& sText, char* pBuffer, std::size_t nSize) {
    if (!pBuffer || nSize == 0) {
        return 0;
    }
    // One byte stays reserved for the terminator: with nSize 4, "hello" becomes "hel" and 3 is
    // returned.
    std::size_t n = sText.size() < nSize - 1 ? sText.size() : nSize - 1;
    std::memcpy(pBuffer, sText.data(), n);
    pBuffer[n] = '\0';
    return n;
}

} // namespace KovaSupport
