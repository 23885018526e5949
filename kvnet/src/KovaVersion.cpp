/*
 * Hands callers the library's version text, KVNET_VERSION_STRING, as a C string.
 */
#include "KovaVersion.hpp"

namespace KovaNet {

const char* getLibraryVersion() {
    return KVNET_VERSION_STRING;
}

} // namespace KovaNet
