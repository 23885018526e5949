// Fuzz target: taking a callback address apart. Pure: the parse looks nothing up and opens
// nothing, so the input never chooses a host that is contacted.
#include "KovaProxyDependent.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace KovaNet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    KovaString sAddress(reinterpret_cast<const char*>(pData), nSize);
    KovaCallbackAddress address = KovaProxyDependent::parseCallbackAddress(sAddress);
    auto startsWith = [&](const char* psz) { return sAddress.rfind(psz, 0) == 0; };
    std::size_t nRest = 0;
    if (startsWith("udp")) {
        KVFUZZ_CHECK(address.m_nType == KovaCallbackAddress::TypeUdp);
        nRest = 4;
    } else if (startsWith("pipe")) {
        KVFUZZ_CHECK(address.m_nType == KovaCallbackAddress::TypePipe);
        nRest = 5;
    } else if (startsWith("socket")) {
        KVFUZZ_CHECK(address.m_nType == KovaCallbackAddress::TypeSocket);
        nRest = 7;
    } else if (startsWith("ssl")) {
        KVFUZZ_CHECK(address.m_nType == KovaCallbackAddress::TypeSsl);
        nRest = 4;
    } else {
        KVFUZZ_CHECK(address.m_nType == KovaCallbackAddress::TypeNone);
        KVFUZZ_CHECK(address.m_sHost.empty() && address.m_sPipeName.empty());
        return 0;
    }
    KVFUZZ_CHECK(address.m_bTooShort == (sAddress.size() < nRest));
    if (address.m_bTooShort) {
        return 0;
    }
    KovaString sRest = sAddress.substr(nRest);
    if (address.m_nType == KovaCallbackAddress::TypePipe) {
        KVFUZZ_CHECK(address.m_sPipeName == sRest);
        KVFUZZ_CHECK(address.m_sHost.empty());
        return 0;
    }
    KVFUZZ_CHECK(address.m_sPipeName.empty());
    // The host never reaches past the first ':' of the rest.
    KVFUZZ_CHECK(address.m_sHost.find(':') == KovaString::npos);
    KVFUZZ_CHECK(sRest.compare(0, address.m_sHost.size(), address.m_sHost) == 0);
    return 0;
}
