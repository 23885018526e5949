// How a callback sink is set up: its transport, its name or port, the address it listens on and
// the one it hands out, and its limits. Given to KovaLibraryCallbackSink's constructor.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaString.hpp"

#include <cstddef>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace KovaNet {

using KovaSupport::KovaString;

/// The set-up of one callback sink. Every value not set keeps what the sink does without
/// options (the environment's transport, the pipe name series pxintf<pid>, ports from 5023 up
/// on what "localhost" resolves to, the default limits). The setters only store: the sink's
/// constructor checks the values and refuses a wrong one with a KovaSupport::KovaException
/// with code EINVAL. The state is private, so later fields are additions.
class KVNET_API KovaSinkOptions {
public:
    /// Options with nothing set.
    KovaSinkOptions();
    /// A copy of other's values.
    KovaSinkOptions(const KovaSinkOptions& other);
    /// Takes other's values.
    KovaSinkOptions& operator=(const KovaSinkOptions& other);
    /// Frees the stored values.
    ~KovaSinkOptions();

    /// "pipe", "socket" (TCP) or "udp". Not set: "pipe" when a pipe name is set, "socket" when a
    /// port, bind address or advertised host is set, else PXINTF_CALLB_CONN_TYPE as without
    /// options.
    KovaSinkOptions& setTransport(const KovaString& sTransport);
    /// The pipe name, the text after "pipe:" in the address, instead of the pxintf<pid> series.
    /// A name that a live sink or server holds is refused with EADDRINUSE; a stale socket
    /// there is replaced.
    KovaSinkOptions& setPipeName(const KovaString& sPipeName);
    /// A fixed port for a TCP or UDP sink, 0 to 65535 (0: one the system chooses). A taken
    /// port is refused with EADDRINUSE; the sink never moves to another one.
    KovaSinkOptions& setPort(int nPort);
    /// The IPv4 address (dotted) a TCP or UDP sink listens on, or "*" for every address of the
    /// host. A sink bound beyond loopback accepts notifications from any host that can reach it.
    KovaSinkOptions& setBindAddress(const KovaString& sAddress);
    /// The host written into the callback address, for notifiers on other hosts.
    KovaSinkOptions& setAdvertisedHost(const KovaString& sHost);

    /// The whole-message deadline, as KovaLibraryCallbackSink::setReceiveTimeout.
    KovaSinkOptions& setReceiveTimeout(int nMilliseconds);
    /// The settle time of plain messages, as KovaLibraryCallbackSink::setSettleTime.
    KovaSinkOptions& setSettleTime(int nMilliseconds);
    /// The largest message, as KovaLibraryCallbackSink::setMaxMessageSize.
    KovaSinkOptions& setMaxMessageSize(std::size_t nBytes);
    /// The caps on incomplete connections, as
    /// KovaLibraryCallbackSink::setMaxIncompleteConnections.
    KovaSinkOptions& setMaxIncompleteConnections(std::size_t nTotal, std::size_t nPerPeer);
    /// The cap on bytes held, as KovaLibraryCallbackSink::setMaxHeldBytes.
    KovaSinkOptions& setMaxHeldBytes(std::size_t nBytes);
    /// The idle limit of kept connections, as KovaLibraryCallbackSink::setIdleLimit.
    KovaSinkOptions& setIdleLimit(int nMilliseconds);
    /// The cap on unread answers, as KovaLibraryCallbackSink::setMaxUnsentAnswers.
    KovaSinkOptions& setMaxUnsentAnswers(std::size_t nAnswers);
    /// The cap on kept senders remembered, as KovaLibraryCallbackSink::setMaxSenders.
    KovaSinkOptions& setMaxSenders(std::size_t nSenders);
    /// The users and groups that may notify, as KovaLibraryCallbackSink::setPermittedPeers.
    KovaSinkOptions& setPermittedPeers(const std::vector<uid_t>& users,
                                       const std::vector<gid_t>& groups);

    /// The transport set; empty when not set.
    KovaString getTransport() const;
    /// The pipe name set; empty when not set.
    KovaString getPipeName() const;
    /// The port set; -1 when not set.
    int getPort() const;
    /// The bind address set; empty when not set.
    KovaString getBindAddress() const;
    /// The advertised host set; empty when not set.
    KovaString getAdvertisedHost() const;

    struct State;
    /// The stored values, for the sink.
    const State& state() const;

private:
    std::unique_ptr<State> m_pState;
};

} // namespace KovaNet
