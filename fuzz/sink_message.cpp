// Fuzz target: the sink's handling of one arbitrary incoming message, as a datagram would reach
// it (an in-memory connection). Callbacks read announced strings, longs, or throw; whatever the
// bytes, the dispatch returns, and a well-formed message reaches its callback.
#include "KovaBufferConnection.hpp"
#include "KovaCallbackContainer.hpp"
#include "KovaException.hpp"
#include "KovaNotificationCallback.hpp"
#include "fuzz_check.hpp"
#include "sink/Dispatch.hpp"

#include <cstdint>
#include <stdexcept>

using namespace KovaNet;

namespace {

// These values are the callback ids, so the number at the start of a message selects the
// behaviour.
enum { kStrings = 0, kLong = 1, kThrows = 2, kThrowsOther = 3 };

class FuzzCallback : public KovaNotificationCallback {
public:
    explicit FuzzCallback(int nId) : KovaNotificationCallback(nId) {}
    int m_nCalls = 0;
    long m_nLastLong = -1;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        // Counted before any read, so a call whose content turns out too short still counts.
        ++m_nCalls;
        switch (getId()) {
        case kStrings: {
            KovaString s = spConnection->receiveString();
            (void)spConnection->receiveInt();
            KovaString t = spConnection->receiveString();
            (void)s;
            (void)t;
            break;
        }
        case kLong:
            m_nLastLong = spConnection->receiveLong();
            break;
        case kThrows:
            (void)spConnection->receiveString();
            throw std::runtime_error("callback failed");
        default:
            // Not derived from std::exception, so a handler for that type alone would let it
            // through.
            throw 7;
        }
    }
};

// Built on the first call and never deleted; the same callbacks, with their counts, serve each
// later input.
KovaCallbackContainer& registry() {
    static KovaCallbackContainer* pContainer = [] {
        auto* p = new KovaCallbackContainer;
        for (int nId : {kStrings, kLong, kThrows, kThrowsOther}) {
            p->add(new FuzzCallback(nId));
        }
        return p;
    }();
    return *pContainer;
}

uint32_t bigEndian(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // an int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    KovaCallbackContainer& container = registry();
    KovaSmartPointer<KovaConnection> spConnection(
        new KovaBufferConnection(const_cast<uint8_t*>(pData), static_cast<int>(nSize), "fuzz"));
    KovaSmartPointer<KovaNotificationCallback> spLong = container.lookup(kLong);
    auto* pLong = static_cast<FuzzCallback*>(spLong.get());
    // The count carries over from earlier inputs, so only its change says anything about this one.
    int nCallsBefore = pLong->m_nCalls;
    int nCode = detail::dispatchNotification(container, spConnection, "fuzz");
    KVFUZZ_CHECK(nCode >= 0);
    // The long starts at byte 8 and takes 8 bytes, hence the minimum of 16. With 00 00 00 01 at
    // the start and 00 00 01 02 at byte 8, the callback must store 258.
    if (nSize >= 16 && bigEndian(pData) == kLong) {
        // A whole message for the long callback: delivered, with its value.
        KVFUZZ_CHECK(nCode == 0);
        KVFUZZ_CHECK(pLong->m_nCalls == nCallsBefore + 1);
        // Just the first four bytes of the long give its value, unsigned: ff ff ff ff is expected
        // as 4294967295, not -1.
        KVFUZZ_CHECK(pLong->m_nLastLong == static_cast<long>(bigEndian(pData + 8)));
    }
    // Too short to reach the content at byte 8, so the long callback must not have run.
    if (nSize < 8) {
        KVFUZZ_CHECK(pLong->m_nCalls == nCallsBefore);
    }
    return 0;
}
