// The connections the callback sink hands to callbacks: each is the stream connection the
// message came on (same class name, access rights, local access, peer and port answers), but
// reads come from the bytes the sink has already gathered and fail past their end as reads from
// a peer that has closed. Writes go to the peer without blocking the sink for long, or, for a
// framed message (whose connection back carries only the sink's answers), fail with EPIPE.
// The sink owns the descriptor: after the callback it detaches the connection, which then
// behaves as one that was disconnected.
#pragma once

#include "KovaPipeConnection.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaSocketConnection.hpp"
#include "sink/ByteBuffer.hpp"

#include <atomic>
#include <string>

namespace KovaNet {
namespace detail {

// What the callback's writes do.
enum class PeerWrites { Bounded, Refused };

// The gathered bytes and the read position in them.
class GatheredBytes {
public:
    GatheredBytes(ByteBuffer bytes, std::size_t nPosition)
        : m_bytes(std::move(bytes)), m_nPosition(nPosition) {}
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll);
    bool peek(void* pBuffer, int& nSize, int& nErrorCode) const;
    std::size_t left() const { return m_bytes.size() - m_nPosition; }
    const char* next() const { return m_bytes.data() + m_nPosition; }
    // Consumes n bytes (at most what is left).
    void skip(std::size_t n) { m_nPosition += n < left() ? n : left(); }
    ByteBuffer take() {
        m_nPosition = 0;
        return std::move(m_bytes);
    }

private:
    ByteBuffer m_bytes;
    std::size_t m_nPosition;
};

// How long the writes of one dispatch may wait for the peer to make room, in all, so that a
// peer that never reads holds the sink once, not once per write; cut short when the sink
// closes.
struct WriteBudget {
    int nLeftMs = 1000;
    int nWakeFd = -1; // readable once the sink closes
    const std::atomic<bool>* pClosing = nullptr;
};

// Sends to a non-blocking socket, waiting for room only within the budget, which it spends;
// 0 or the errno (EAGAIN once the budget is spent, ESHUTDOWN once the sink closes).
int sendBounded(int nFd, const char* buf, long bufLen, WriteBudget& budget);

// What the gathered connection over a stream connection needs to say.
struct GatheredSetUp {
    int nFd = -1;
    ByteBuffer bytes;
    std::size_t nPosition = 0;
    PeerWrites eWrites = PeerWrites::Bounded;
    WriteBudget budget;
    bool bLocalAccess = true;
};

// The loop's hold on a gathered connection once the callback has returned.
class GatheredEnd {
public:
    // Lets go of the descriptor without closing it, and gives the gathered bytes back.
    virtual ByteBuffer letGo() = 0;

protected:
    ~GatheredEnd() = default;
};

// The gathered connection over Base, KovaSocketConnection or KovaPipeConnection; the two
// differ only in where the base keeps its descriptor and what a failed write returns.
template <typename Base>
class Gathered final : public Base, public GatheredEnd {
public:
    // The base's own constructor arguments follow the set-up.
    template <typename... BaseArgs>
    explicit Gathered(GatheredSetUp setUp, BaseArgs&&... baseArgs);
    ~Gathered() override;

    // Lets go of the descriptor without closing it.
    void detach();

    ByteBuffer letGo() override;

    void disconnect() override;
    // Straight from the gathered bytes: the string is made once, at its size.
    KovaString receiveString() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    KovaString getClassName() const override;

private:
    // The descriptor while attached, -1 after.
    int attached() const;

    GatheredBytes m_bytes;
    int m_nPipeCell = -1; // the descriptor cell a pipe base reads, while attached
    PeerWrites m_eWrites;
    WriteBudget m_budget;
    bool m_bNoDelay = false;
};

using GatheredSocketConnection = Gathered<KovaSocketConnection>;
using GatheredPipeConnection = Gathered<KovaPipeConnection>;

// The connection a stream message's callback gets (pServer: the TCP server whose port it
// reports; null for a pipe, which reports iAccessRights).
// The callback's connections of one loop. The object is made once and made again in its own
// place for each message while no callback has kept the last one, so that a dispatch
// allocates nothing; one that a callback kept is left to it and a new one made.
class GatheredSlot {
public:
    GatheredSlot() = default;
    ~GatheredSlot();
    GatheredSlot(const GatheredSlot&) = delete;
    GatheredSlot& operator=(const GatheredSlot&) = delete;

    // pServer: the TCP server whose port it reports; pEnd: where the loop lets go of it.
    KovaSupport::KovaSmartPointer<KovaConnection>
    socket(GatheredSetUp setUp, KovaServerSocket* pServer, GatheredEnd*& pEnd);
    // Reports iAccessRights.
    KovaSupport::KovaSmartPointer<KovaConnection>
    pipe(GatheredSetUp setUp, unsigned int iAccessRights, GatheredEnd*& pEnd);

private:
    template <typename T, typename... Args>
    T* make(Args&&... args);
    void clear();

    KovaSupport::KovaObjectBase* m_pHeld = nullptr; // two references are the slot's
    const void* m_pKind = nullptr;                  // which of the two it is
};

} // namespace detail
} // namespace KovaNet
