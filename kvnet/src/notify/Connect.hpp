// Connecting to a sink's pipe or TCP address within a notification's deadline, through the
// platform layer, with the texts and codes that the transports' own connections give; and a
// proxy's route, what it works out of its address once.
#pragma once

#include "notify/ChannelRegistry.hpp"
#include "notify/ContentConnection.hpp"
#include "notify/Deadline.hpp"
#include "notify/Message.hpp"

#include "platform/Descriptor.hpp"
#include "platform/Socket.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/un.h>

namespace KovaNet {
namespace detail {

// Connects a stream to the target within the time left, into connection; throws
// KovaException (ETIMEDOUT when no time is left, else the failed step's errno).
void openStream(const Target& target, const Deadline& deadline, Descriptor& connection);

struct SinkFacts;

// The same address text: compared a word at a time, the last word overlapping the one before,
// so that the few words of an address take no call (a proxy compares its route's each time).
inline bool sameAddress(const KovaString& sA, const KovaString& sB) {
    const std::size_t nSize = sA.size();
    if (nSize != sB.size()) {
        return false;
    }
    const char* pA = sA.data();
    const char* pB = sB.data();
    if (nSize < sizeof(uint64_t)) {
        return std::memcmp(pA, pB, nSize) == 0;
    }
    auto word = [](const char* p) {
        uint64_t n;
        std::memcpy(&n, p, sizeof n);
        return n;
    };
    const std::size_t nLast = nSize - sizeof(uint64_t);
    for (std::size_t i = 0; i < nLast; i += sizeof(uint64_t)) {
        if (word(pA + i) != word(pB + i)) {
            return false;
        }
    }
    return word(pA + nLast) == word(pB + nLast);
}

// A route's reusable parts: the message buffer and the content connection of its transport.
struct OwnWorkspace {
    Message message;
    std::unique_ptr<PipeContentConnection> spPipe;
    std::unique_ptr<SocketContentConnection> spSocket;
};

// What a proxy works out of its callback address once rather than per notification: the
// parsed address, where a pipe or TCP connection goes, what is known of the sink there, and
// a content connection and message buffer that each notification uses again.
class OwnRoute {
public:
    // sAddress parsed: a pipe (sPipeName) or TCP (sHost, nPort) address, or, with bNeither,
    // one of another type or a malformed one (nothing is worked out for it).
    OwnRoute(const KovaString& sAddress, Target::Kind eKind, const KovaString& sPipeName,
             const KovaString& sHost, int nPort, bool bNeither);
    virtual ~OwnRoute();
    OwnRoute(const OwnRoute&) = delete;
    OwnRoute& operator=(const OwnRoute&) = delete;

    // The address text this was worked out from.
    const KovaString& text() const { return m_sAddress; }
    const Target& target() const { return m_target; }

    // The pipe's socket address, or the error that makes it (0 when there is one).
    int pipeError() const { return m_nPipeError; }
    const sockaddr_un& pipeAddress() const { return m_pipe; }
    socklen_t pipeLength() const { return m_nPipeLength; }
    // The TCP peer when the host is a dotted address (a name is looked up per connection).
    bool numericHost() const { return m_bNumericHost; }
    const sockaddr_in& peer() const { return m_peer; }

    // What is known of the sink at the address. Looked up in the process's channels again now
    // and then (which also lets them drop idle channels) and in a child after fork.
    SinkFacts& facts(Deadline::Clock::time_point now) {
        SinkFacts* p = m_pFacts.load(std::memory_order_acquire);
        if (p && m_nFactsPid.load(std::memory_order_relaxed) == currentPid() &&
            now.time_since_epoch().count() - m_nFactsAt.load(std::memory_order_relaxed) <
                kFactsLookupEvery) {
            return *p;
        }
        return lookUpFacts(now);
    }

    // A workspace of this route's transport, taken for one notification and given back.
    OwnWorkspace* take() {
        OwnWorkspace* p = m_pSpare.exchange(nullptr, std::memory_order_acquire);
        return p ? p : new OwnWorkspace;
    }
    void giveBack(OwnWorkspace* pWorkspace) {
        if (pWorkspace->message.buffer().capacity() > kKeptBufferBytes) {
            delete pWorkspace;
            return;
        }
        // One is kept: another thread's, given back first, may be dropped.
        delete m_pSpare.exchange(pWorkspace, std::memory_order_acq_rel);
    }

private:
    // How long the facts looked up are trusted before the process's channels are asked again
    // (a lookup also lets them drop idle channels, which their idle time needs), in the steady
    // clock's ticks. A lookup takes the registry's lock: for an idle time of a minute, a tenth
    // of a second is often enough.
    static constexpr long long kFactsLookupEvery =
        std::chrono::duration_cast<Deadline::Clock::duration>(std::chrono::milliseconds(100))
            .count();
    // A buffer larger than this is not kept for the next notification.
    static constexpr std::size_t kKeptBufferBytes = 32u << 20;

    SinkFacts& lookUpFacts(Deadline::Clock::time_point now);

    KovaString m_sAddress;
    Target m_target;
    int m_nPipeError = 0;
    sockaddr_un m_pipe{};
    socklen_t m_nPipeLength = 0;
    bool m_bNumericHost = false;
    sockaddr_in m_peer{};

    // The facts looked up, and the process they belong to: published once per process (no
    // lock, which a child after fork could find held), the holder replaced only in a child.
    struct FactsHolder {
        std::shared_ptr<SinkFacts> spFacts;
        pid_t nPid;
    };
    std::atomic<FactsHolder*> m_pFactsHolder{nullptr};
    std::atomic<SinkFacts*> m_pFacts{nullptr};
    std::atomic<pid_t> m_nFactsPid{0};
    std::atomic<long long> m_nFactsAt{0}; // steady clock, its ticks
    std::atomic<OwnWorkspace*> m_pSpare{nullptr};
};

// The same for a proxy's route, whose addresses are worked out already, within nLeftMs (> 0),
// into a descriptor that does not block. bNoDelay: a TCP connection gets TCP_NODELAY, for a
// message that waits for an answer; a plain one needs none, the end of its stream pushes the
// message out.
void openStreamWithin(const OwnRoute& route, int nLeftMs, Descriptor& connection, bool bNoDelay);
inline void openStream(const OwnRoute& route, int nLeftMs, Descriptor& connection, bool bNoDelay) {
    // A connect to a pipe whose server has room in its queue completes at once.
    if (route.target().eKind == Target::Pipe && route.pipeError() == 0 &&
        openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, connection) == 0 &&
        connectOnce(connection.get(), reinterpret_cast<const sockaddr*>(&route.pipeAddress()),
                    route.pipeLength()) == 0) {
        return;
    }
    openStreamWithin(route, nLeftMs, connection, bNoDelay);
}

} // namespace detail
} // namespace KovaNet
