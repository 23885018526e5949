// Uses both installed libraries through the umbrella header: typed values through a buffer
// connection held in a smart pointer, their wire bytes, and the logging singleton.
#include <KovaNet.hpp>

#include <cstdio>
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
        bool bOk = sHex == "00 00 01 02 00 00 00 03 61 62 63" && nInt == 258 && sText == "abc";
        std::printf("%s\n", bOk ? "consumer ok" : "consumer MISMATCH");
        return bOk ? 0 : 1;
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "%s (code %d)\n", e.getText().c_str(), e.getCode());
        return 1;
    }
}
