// The connections the callback sink hands to callbacks: each is the stream connection the
// message came on (same class name, access rights, local access, peer and port answers), but
// reads come from the bytes the sink has already gathered and fail past their end as reads from
// a peer that has closed. Writes go to the peer without blocking the sink for long, or, for a
// framed message (whose connection back carries only the sink's answers), fail with EPIPE.
// The sink owns the descriptor: after the callback it detaches the connection, which then
// behaves as one that was disconnected.
#pragma once

#include "KovaPipeConnection.hpp"
#include "KovaSocketConnection.hpp"

#include <atomic>
#include <string>

namespace KovaNet {
namespace detail {

// What the callback's writes do.
enum class PeerWrites { Bounded, Refused };

// The gathered bytes and the read position in them.
class GatheredBytes {
public:
    GatheredBytes(std::string sBytes, std::size_t nPosition)
        : m_sBytes(std::move(sBytes)), m_nPosition(nPosition) {}
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll);
    bool peek(void* pBuffer, int& nSize, int& nErrorCode) const;

private:
    std::string m_sBytes;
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

class GatheredSocketConnection : public KovaSocketConnection {
public:
    GatheredSocketConnection(int nFd, KovaServerSocket* pServer, bool bLocalAccess,
                             std::string sBytes, std::size_t nPosition, PeerWrites eWrites,
                             const WriteBudget& budget);
    ~GatheredSocketConnection() override;

    // Lets go of the descriptor without closing it.
    void detach();

    void disconnect() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    KovaString getClassName() const override;

private:
    GatheredBytes m_bytes;
    PeerWrites m_eWrites;
    WriteBudget m_budget;
    bool m_bNoDelay = false;
};

class GatheredPipeConnection : public KovaPipeConnection {
public:
    GatheredPipeConnection(int nFd, unsigned int iAccessRights, std::string sBytes,
                           std::size_t nPosition, PeerWrites eWrites, const WriteBudget& budget);
    ~GatheredPipeConnection() override;

    void detach();

    void disconnect() override;
    long transfer(const char* buf, long bufLen, long* error) override;
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override;
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override;
    KovaString getClassName() const override;

private:
    GatheredBytes m_bytes;
    PeerWrites m_eWrites;
    WriteBudget m_budget;
};

} // namespace detail
} // namespace KovaNet
