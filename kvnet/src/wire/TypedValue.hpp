// The typed values' encoding, most significant byte first: a long is its low 32 bits then four
// zero bytes, an int four bytes, a short two. Every connection writes them this way, the
// notifier's content connection straight into its message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KovaNet {
namespace detail {
namespace typed {

constexpr size_t kLongSize = 8;
constexpr size_t kIntSize = 4;
constexpr size_t kShortSize = 2;

inline void encodeU32(char* p, uint32_t n) {
    p[0] = static_cast<char>(n >> 24);
    p[1] = static_cast<char>(n >> 16);
    p[2] = static_cast<char>(n >> 8);
    p[3] = static_cast<char>(n);
}

inline void encodeInt(char* p, int nValue) {
    encodeU32(p, static_cast<uint32_t>(nValue));
}

inline void encodeLong(char* p, long nValue) {
    encodeU32(p, static_cast<uint32_t>(static_cast<unsigned long>(nValue)));
    p[4] = p[5] = p[6] = p[7] = 0;
}

inline void encodeShort(char* p, short nValue) {
    const auto n = static_cast<uint16_t>(nValue);
    p[0] = static_cast<char>(n >> 8);
    p[1] = static_cast<char>(n);
}

} // namespace typed
} // namespace detail
} // namespace KovaNet
