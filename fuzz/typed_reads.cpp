// Fuzz target: typed reads (and writes) of an in-memory connection over arbitrary bytes. The
// first byte gives the number of operations, the next ones choose them, the rest is the data.
// A shadow copy of the bytes predicts every value until the first failed read.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "fuzz_check.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

using namespace KovaNet;

namespace {

class Shadow {
public:
    explicit Shadow(std::string sBytes) : m_sBytes(std::move(sBytes)) {}
    std::size_t left() const { return m_sBytes.size() - m_nPos; }
    uint32_t peekBig(std::size_t nBytes) const {
        uint32_t n = 0;
        for (std::size_t i = 0; i < nBytes; ++i) {
            n = (n << 8) | static_cast<unsigned char>(m_sBytes[m_nPos + i]);
        }
        return n;
    }
    std::string take(std::size_t n) {
        std::string s = m_sBytes.substr(m_nPos, n);
        m_nPos += n;
        return s;
    }
    void append(const std::string& s) { m_sBytes += s; }
    std::size_t pos() const { return m_nPos; }
    const std::string& bytes() const { return m_sBytes; }

private:
    std::string m_sBytes;
    std::size_t m_nPos = 0;
};

std::string bigEndian(uint32_t n, std::size_t nBytes) {
    std::string s;
    for (std::size_t i = nBytes; i-- > 0;) {
        s += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    std::size_t nOps = pData[0] & 0x1f;
    if (nOps > nSize - 1) {
        nOps = nSize - 1;
    }
    const uint8_t* pOps = pData + 1;
    const uint8_t* pBytes = pOps + nOps;
    int nBytes = static_cast<int>(nSize - 1 - nOps);
    KovaBufferConnection connection(const_cast<uint8_t*>(pBytes), nBytes, "fuzz");
    Shadow shadow(std::string(reinterpret_cast<const char*>(pBytes), nBytes));
    // After a failed read the position inside the value is the transport's business; values
    // are no longer predicted, but every operation must still be safe.
    bool bPredict = true;
    // A few operations after a failure show that the connection stays usable; many more would
    // only repeat the same failure, and each exception is costly under the sanitizers.
    int nFailuresLeft = 3;
    for (std::size_t i = 0; i < nOps && nFailuresLeft > 0; ++i) {
        uint8_t op = pOps[i];
        try {
            switch (op & 7) {
            case 0: {
                int n = connection.receiveInt();
                if (bPredict) {
                    KVFUZZ_CHECK(shadow.left() >= 4);
                    KVFUZZ_CHECK(static_cast<uint32_t>(n) == shadow.peekBig(4));
                    shadow.take(4);
                }
                break;
            }
            case 1: {
                short n = connection.receiveShort();
                if (bPredict) {
                    KVFUZZ_CHECK(shadow.left() >= 2);
                    KVFUZZ_CHECK(static_cast<uint16_t>(n) == shadow.peekBig(2));
                    shadow.take(2);
                }
                break;
            }
            case 2: {
                long n = connection.receiveLong();
                if (bPredict) {
                    KVFUZZ_CHECK(shadow.left() >= 8);
                    KVFUZZ_CHECK(n >= 0 && static_cast<uint32_t>(n) == shadow.peekBig(4));
                    shadow.take(8);
                }
                break;
            }
            case 3: {
                KovaString s = connection.receiveString();
                if (bPredict) {
                    KVFUZZ_CHECK(shadow.left() >= 4);
                    int nLen = static_cast<int>(shadow.peekBig(4));
                    KVFUZZ_CHECK(nLen >= 0 && shadow.left() - 4 >= static_cast<std::size_t>(nLen));
                    shadow.take(4);
                    std::string sRaw = shadow.take(static_cast<std::size_t>(nLen));
                    KVFUZZ_CHECK(s == sRaw.substr(0, sRaw.find('\0')));
                }
                break;
            }
            case 4: {
                // A raw read of up to 31 bytes; all of them or a failure.
                int nWant = op >> 3;
                char buffer[32];
                connection.get(buffer, nWant);
                if (bPredict) {
                    KVFUZZ_CHECK(shadow.left() >= static_cast<std::size_t>(nWant));
                    KVFUZZ_CHECK(std::memcmp(buffer, shadow.take(nWant).data(), nWant) == 0);
                }
                break;
            }
            case 5: {
                // A peek shows what is there and takes nothing.
                char buffer[32];
                int nPeek = op >> 3;
                int nError = -1;
                bool bOk = connection.peekBytes(buffer, nPeek, nError);
                KVFUZZ_CHECK(nError == 0);
                KVFUZZ_CHECK(nPeek >= 0 && nPeek <= (op >> 3));
                if (bPredict && bOk) {
                    std::size_t nExpect = std::min<std::size_t>(op >> 3, shadow.left());
                    KVFUZZ_CHECK(static_cast<std::size_t>(nPeek) == nExpect);
                    KVFUZZ_CHECK(
                        std::memcmp(buffer, shadow.bytes().data() + shadow.pos(), nExpect) == 0);
                }
                break;
            }
            case 6: {
                // Writes go behind what is still unread.
                int nValue = static_cast<int>(static_cast<uint32_t>(op) * 0x01010101u);
                connection.transfer(nValue);
                shadow.append(bigEndian(static_cast<uint32_t>(nValue), 4));
                break;
            }
            case 7: {
                KovaString sValue(op >> 3, static_cast<char>(op));
                connection.transfer(sValue);
                shadow.append(bigEndian(static_cast<uint32_t>(sValue.size()), 4) + sValue);
                break;
            }
            }
        } catch (const KovaSupport::KovaException& e) {
            if (bPredict) {
                // Only a read can fail, and only when the bytes do not hold the value.
                switch (op & 7) {
                case 0:
                    KVFUZZ_CHECK(shadow.left() < 4);
                    break;
                case 1:
                    KVFUZZ_CHECK(shadow.left() < 2);
                    break;
                case 2:
                    KVFUZZ_CHECK(shadow.left() < 8);
                    break;
                case 3:
                    if (shadow.left() >= 4) {
                        int nLen = static_cast<int>(shadow.peekBig(4));
                        KVFUZZ_CHECK(nLen < 0 ||
                                     shadow.left() - 4 < static_cast<std::size_t>(nLen));
                        KVFUZZ_CHECK(nLen >= 0 || e.getCode() == EBADMSG);
                    }
                    break;
                case 4:
                    KVFUZZ_CHECK(shadow.left() < static_cast<std::size_t>(op >> 3));
                    break;
                default:
                    KVFUZZ_CHECK(false);
                }
            }
            bPredict = false;
            --nFailuresLeft;
        }
    }
    return 0;
}
