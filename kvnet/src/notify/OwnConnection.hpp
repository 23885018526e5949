// A notification on a connection of its own: connecting within the deadline, composing the
// content once the sink is there, the plain form, or the framed form and the sink's answer.
#pragma once

#include "notify/Deadline.hpp"
#include "notify/Message.hpp"
#include "notify/Outcome.hpp"

#include "KovaProxyDependent.hpp"

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/un.h>

namespace KovaNet {
namespace detail {

struct SinkFacts;
struct OwnWorkspace;

// Runs notice.compose on a connection of the target's transport class over nDescriptor (-1:
// none yet), into notice.message, and clears compose.
void composeContent(Notice& notice, int nDescriptor);

// Sends on a connection of its own: the plain form, or with bConfirm the framed form and
// waits for the answer. The head is written into the notice's message. Returns Confirmed or
// Unconfirmed; throws KovaException for failures and refusals.
// pbWritten, when given, is set once any of the message has been written.
Confirmation sendOnOwnConnection(Notice& notice, bool bConfirm, const Deadline& deadline,
                                 bool* pbWritten = nullptr);

// What a proxy works out of its callback address once rather than per notification: the
// parsed address, where a pipe or TCP connection goes, what is known of the sink there, and
// a content connection and message buffer that each notification uses again.
class OwnRoute {
public:
    explicit OwnRoute(const KovaString& sAddress);
    ~OwnRoute();
    OwnRoute(const OwnRoute&) = delete;
    OwnRoute& operator=(const OwnRoute&) = delete;

    // The address text this was worked out from.
    const KovaString& text() const { return m_sAddress; }
    const KovaCallbackAddress& address() const { return m_address; }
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
    SinkFacts& facts(Deadline::Clock::time_point now);

    // A workspace of this route's transport, taken for one notification and given back.
    OwnWorkspace* take();
    void giveBack(OwnWorkspace* pWorkspace);

private:
    KovaString m_sAddress;
    KovaCallbackAddress m_address;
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
    std::atomic<long long> m_nFactsAt{0}; // steady clock, nanoseconds
    std::atomic<OwnWorkspace*> m_pSpare{nullptr};
};

// Writes a proxy's content into the connection it is given.
struct Composer {
    void (*pfnCompose)(void* pContext, KovaConnection& connection);
    void* pContext;
};

// sendOnOwnConnection for a proxy's route: the content is composed by composer once the sink
// is connected. The deadline was set at now.
Confirmation sendOnOwnRoute(OwnRoute& route, uint32_t nHandle, long nNotificationId,
                            const Composer& composer, bool bConfirm,
                            Deadline::Clock::time_point now, const Deadline& deadline);

} // namespace detail
} // namespace KovaNet
