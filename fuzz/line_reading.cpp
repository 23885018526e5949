// Fuzz target: line reading over arbitrary bytes. The first byte chooses the caller's buffer
// size, the rest is what the peer sent. Every line returned must be exactly a prefix of the
// bytes, end where a CR LF stood, and hold printable bytes only.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaNet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) {
        return 0;
    }
    // At least two bytes of room: with one, each peek sees nothing and waits between retries.
    int nBufferLen = 2 + pData[0] % 126;
    std::string sBytes(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    KovaBufferConnection connection(&sBytes[0], static_cast<int>(sBytes.size()), "fuzz");
    std::vector<char> buffer(static_cast<std::size_t>(nBufferLen) + 8, 'x');
    std::size_t nPos = 0;
    // An empty buffer makes the peek retry with pauses; stop while bytes remain.
    while (nPos < sBytes.size()) {
        int nPeekSize = nBufferLen;
        int nError = 0;
        bool bLine = connection.peekLine(buffer.data(), nPeekSize, nError);
        KVFUZZ_CHECK(nError == 0);
        KVFUZZ_CHECK(nPeekSize >= 0 && nPeekSize <= nBufferLen - 1);
        std::size_t nWant =
            std::min(sBytes.size() - nPos, static_cast<std::size_t>(nBufferLen - 1));
        KVFUZZ_CHECK(static_cast<std::size_t>(nPeekSize) == nWant);
        char* pLine = connection.getLine(buffer.data(), nBufferLen, nError);
        KVFUZZ_CHECK(nError == 0);
        KVFUZZ_CHECK((pLine != nullptr) == bLine);
        if (!pLine) {
            break;
        }
        std::size_t nLen = std::strlen(pLine);
        KVFUZZ_CHECK(nLen + 2 <= static_cast<std::size_t>(nBufferLen - 1));
        KVFUZZ_CHECK(sBytes.compare(nPos, nLen, pLine) == 0);
        KVFUZZ_CHECK(sBytes.compare(nPos + nLen, 2, "\r\n") == 0);
        for (std::size_t i = 0; i < nLen; ++i) {
            unsigned char c = static_cast<unsigned char>(pLine[i]);
            KVFUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        }
        nPos += nLen + 2;
    }
    return 0;
}
