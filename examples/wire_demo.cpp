// Writes typed values into a buffer connection, prints the bytes they became on the wire, and
// reads them back.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"

#include <cstdio>

using namespace KovaNet;

namespace {

// Prints the bytes from index nFrom up to the current size. The pointer is fetched anew on each
// call because a write that grows the storage may move it.
void printBytes(const char* pszWhat, const KovaBufferConnection& c, int nFrom) {
    std::printf("%-22s", pszWhat);
    const unsigned char* p = static_cast<const unsigned char*>(c.buf());
    for (int i = nFrom; i < c.size(); ++i) {
        std::printf(" %02x", p[i]);
    }
    std::printf("\n");
}

} // namespace

int main() {
    try {
        KovaBufferConnection c;
        int nMark = 0;
        // Shows only what the last write added, then moves the mark to the new end; without a call
        // after each write, one line would mix two values.
        auto step = [&](const char* pszWhat) {
            printBytes(pszWhat, c, nMark);
            nMark = c.size();
        };
        c.transfer(258);
        step("int 258");
        c.transfer(static_cast<short>(-2));
        step("short -2");
        // Only the low 32 bits survive the trip: -1 comes back as 4294967295, which the check
        // below expects.
        c.transfer(-1L);
        step("long -1");
        c.transfer(true);
        step("bool true");
        c.transfer(KovaString("abc"));
        step("string \"abc\"");
        c.transferACK();
        step("acknowledgement");

        // The bytes carry no type, so the reads must repeat the order of the writes.
        int nInt = c.receiveInt();
        short nShort = c.receiveShort();
        long nLong = c.receiveLong();
        // A bool is read back as a short, 1 for true.
        short nBool = c.receiveShort();
        KovaString sText = c.receiveString();
        short nAck1 = c.receiveShort();
        short nAck2 = c.receiveShort();
        std::printf("read back: int %d, short %d, long %ld, bool %d, string \"%s\", ack %d %d\n",
                    nInt, nShort, nLong, nBool, sText.c_str(), nAck1, nAck2);
        bool bOk = nInt == 258 && nShort == -2 && nLong == 4294967295L && nBool == 1 &&
                   sText == "abc" && nAck1 == 1 && nAck2 == 0;
        std::printf("%s\n", bOk ? "all values read back as written" : "MISMATCH");
        return bOk ? 0 : 1;
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "%s (code %d)\n", e.getText().c_str(), e.getCode());
        return 1;
    }
}
