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
    explicit Gathered(GatheredSetUp&& setUp, BaseArgs&&... baseArgs);
    ~Gathered() override;

    // Made as new for the next message, in place: every field that construction with the same
    // arguments sets is set again (the TCP server's port stays, a loop has one server). Only
    // for an object that no one but its slot holds, once let go of.
    void renew(GatheredSetUp&& setUp, unsigned int iAccessRights);
    // False when the object reports another server's port than pServer.
    bool serves(KovaServerSocket* pServer) const;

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

    void attach(const GatheredSetUp& setUp);

    GatheredBytes m_bytes;
    // The descriptor cell the base reads while attached (a socket base's pointer, or a pipe
    // base's handle, points here).
    int m_nCell = -1;
    PeerWrites m_eWrites;
    WriteBudget m_budget;
    bool m_bNoDelay = false;
};

using GatheredSocketConnection = Gathered<KovaSocketConnection>;
using GatheredPipeConnection = Gathered<KovaPipeConnection>;

// The callback's connections of one loop. The object is made once and made as new in its
// place for each message while no callback has kept the last one, so that a dispatch allocates
// nothing; one that a callback kept is left to it and a new one made. The slot holds one
// reference; the dispatch's own reference, given back, tells whether anyone else still does.
class GatheredSlot {
public:
    GatheredSlot() = default;
    ~GatheredSlot();
    GatheredSlot(const GatheredSlot&) = delete;
    GatheredSlot& operator=(const GatheredSlot&) = delete;

    // The connection a stream message's callback gets (pServer: the TCP server whose port it
    // reports; a pipe reports iAccessRights); spInto takes the dispatch's reference to it and
    // pEnd is where the loop lets go of it.
    void socket(GatheredSetUp&& setUp, KovaServerSocket* pServer,
                KovaSupport::KovaSmartPointer<KovaConnection>& spInto, GatheredEnd*& pEnd);
    void pipe(GatheredSetUp&& setUp, unsigned int iAccessRights,
              KovaSupport::KovaSmartPointer<KovaConnection>& spInto, GatheredEnd*& pEnd);

    // Once the connection was let go of: the dispatch's reference, from spFrom (whatever the
    // callback left there), is given up. When it was the last but the slot's, in the same
    // atomic step that orders it after every other holder's last use, the object is the
    // slot's alone again; otherwise a holder keeps it and the slot lets go of it.
    void handBack(KovaSupport::KovaSmartPointer<KovaConnection>& spFrom);

private:
    template <typename T, typename... Args>
    T* make(GatheredSetUp&& setUp, unsigned int iAccessRights, KovaServerSocket* pServer,
            Args&&... args);
    void clear();

    KovaConnection* m_pHeld = nullptr; // the slot's one reference
    const void* m_pKind = nullptr;     // which of the two it is
    bool m_bAlone = false;             // known to be held by the slot only
};

} // namespace detail
} // namespace KovaNet
