// Uses both installed libraries through the umbrella header: typed values through a buffer
// connection held in a smart pointer, their wire bytes, the logging singleton, and the version
// of the headers beside the version of the library it runs with.
#include <KovaNet.hpp>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    using namespace KovaNet;
    try {
        KovaSupport::KovaSmartPointer<KovaBufferConnection> sp = new KovaBufferConnection;
        sp->transfer(258);
        sp->transfer(KovaString("abc"));
        const unsigned char* p = static_cast<const unsigned char*>(sp->buf());
        std::string sHex;
        for (int i = 0; i < sp->size(); ++i) {
            char sz[4];
            std::snprintf(sz, sizeof sz, i ? " %02x" : "%02x", p[i]);
            sHex += sz;
        }
        std::printf("wire: %s\n", sHex.c_str());
        int nInt = sp->receiveInt();
        KovaString sText = sp->receiveString();
        KovaSupport::KovaLogging::getInstance().setLogLevel(0);
        // The macros and the string must agree with each other, and with the library.
        char szMacros[64];
        std::snprintf(szMacros, sizeof szMacros, "%d.%d.%d", KVNET_VERSION_MAJOR,
                      KVNET_VERSION_MINOR, KVNET_VERSION_PATCH);
        std::printf("version: headers %s library %s\n", KVNET_VERSION_STRING, getLibraryVersion());
        bool bVersion = std::strcmp(szMacros, KVNET_VERSION_STRING) == 0 &&
                        std::strcmp(KVNET_VERSION_STRING, getLibraryVersion()) == 0;
        bool bOk =
            sHex == "00 00 01 02 00 00 00 03 61 62 63" && nInt == 258 && sText == "abc" && bVersion;
        std::printf("%s\n", bOk ? "consumer ok" : "consumer MISMATCH");
        return bOk ? 0 : 1;
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "%s (code %d)\n", e.getText().c_str(), e.getCode());
        return 1;
    }
}
