// What the callback sink and its loop share: the transport and endpoint the loop serves, the
// limits (settable from any thread while the loop runs), who may notify, and the observer and
// statistics the sink's other threads read.
#pragma once

#include "KovaSinkObserver.hpp"
#include "KovaString.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace KovaNet {

class KovaServerSocket;

namespace detail {

enum class SinkTransport { Pipe, Tcp, Udp };

// The limits, settable from any thread while the loop runs; read at each turn of the loop.
struct SinkLimits {
    std::atomic<int> nDeadlineMs{10000};
    std::atomic<int> nSettleMs{0}; // 0: a plain message ends only with its stream
    std::atomic<std::size_t> nMaxMessage{16u << 20};
    std::atomic<std::size_t> nMaxIncomplete{256};
    std::atomic<std::size_t> nMaxIncompletePerPeer{64};
    std::atomic<std::size_t> nMaxHeldBytes{64u << 20};
    std::atomic<int> nIdleMs{60000};
    std::atomic<std::size_t> nMaxUnsentAnswers{1024};
    std::atomic<std::size_t> nMaxSenders{1024};
};

// Who may notify a pipe sink; empty lists: anyone who can reach the socket file.
struct SinkPermissions {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    bool restricted() const { return !users.empty() || !groups.empty(); }
};

// The observer, the statistics and the permissions, shared between the loop and the sink's
// other threads.
class SinkShared {
public:
    void setObserver(KovaSinkObserver* pObserver);
    void setPermissions(const SinkPermissions& permissions);
    KovaSinkStatistics statistics() const;

    void taken(const KovaSinkMessage& message);
    void dropped(const KovaSinkMessage& message, KovaSinkDropReason eReason);
    bool observed() const { return m_bObserved.load(std::memory_order_relaxed); }
    SinkPermissions permissions() const;
    bool restricted() const { return m_bRestricted.load(std::memory_order_relaxed); }

    // Stream connections that ended without a byte (a probe of whether the sink is alive):
    // counted apart from messages, never as a drop.
    void emptyConnection() { m_nEmptyConnections.fetch_add(1, std::memory_order_relaxed); }
    uint64_t emptyConnections() const {
        return m_nEmptyConnections.load(std::memory_order_relaxed);
    }
    KovaSinkState state() const { return static_cast<KovaSinkState>(m_nState.load()); }
    // The loop has ended for good; bTell: a KovaSinkStateObserver hears of it.
    void down(KovaSinkState eState, const KovaString& sReason, bool bTell);

    // Counting, on the loop thread.
    template <typename F>
    void count(F update) {
        std::lock_guard<std::mutex> guard(m_statsMutex);
        update(m_stats);
    }

private:
    // Recursive: an observer may reset itself from its own call.
    mutable std::recursive_mutex m_observerMutex;
    KovaSinkObserver* m_pObserver = nullptr;
    std::atomic<bool> m_bObserved{false};
    mutable std::mutex m_statsMutex;
    KovaSinkStatistics m_stats;
    mutable std::mutex m_permissionsMutex;
    SinkPermissions m_permissions;
    std::atomic<bool> m_bRestricted{false};
    std::atomic<uint64_t> m_nEmptyConnections{0};
    std::atomic<int> m_nState{static_cast<int>(KovaSinkState::Serving)};
};

struct SinkEndpoint {
    SinkTransport eTransport = SinkTransport::Pipe;
    int nListener = -1;
    // The TCP server whose port accepted connections report; null otherwise.
    KovaServerSocket* pTcpServer = nullptr;
    // The access rights a pipe connection reports.
    unsigned int iAccessRights = 7;
    KovaString sAddress;
    // Closes the listener (and the server) at once, when the loop fails.
    std::function<void()> closeListener;
};

} // namespace detail
} // namespace KovaNet
