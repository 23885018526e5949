// What a callback sink tells its program about the messages it takes and drops, and the
// counts it keeps: for monitoring, capture-like output (kvnet sink --json) and tests.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaString.hpp"

#include <cstdint>

namespace KovaNet {

using KovaSupport::KovaString;

/// Why a callback sink dropped a message instead of handing it to a callback, or why a
/// callback did not complete.
enum class KovaSinkDropReason : int {
    UnknownHandle = 0, ///< no callback is registered under the message's handle
    Malformed = 1,     ///< shorter than a handle, or a head that does not parse
    Deadline = 2,      ///< not complete within the sink's message deadline
    OverSize = 3,      ///< larger than the sink's largest message
    Evicted = 4,       ///< dropped to make room under a cap on incomplete connections or bytes
    NotPermitted = 5,  ///< the peer is not among those allowed to notify the sink
    CallbackThrew = 6, ///< the callback ran and threw
    SinkClosing = 7,   ///< the sink was destroyed or stopped, or its loop failed, first
};

/// Number of values of KovaSinkDropReason.
constexpr int kKovaSinkDropReasonCount = 8;

/// The reason as people read it: "unknown handle", "malformed", "deadline", "over size",
/// "evicted", "not permitted", "callback threw" or "sink closing".
KVNET_API const char* toString(KovaSinkDropReason eReason);

/// Whether a callback sink's loop serves (KovaLibraryCallbackSink::getState()).
enum class KovaSinkState : int {
    Serving = 0, ///< the loop takes and dispatches notifications
    Stopped = 1, ///< the loop has ended by requestStop() or the sink's destructor
    Failed = 2,  ///< the loop itself failed (logged at level 1); its server is closed
};

/// The state as people read it: "serving", "stopped" or "failed".
KVNET_API const char* toString(KovaSinkState eState);

/// One message as a callback sink received it (or as far as it got before it was dropped).
struct KovaSinkMessage {
    /// The transport: "pipe", "socket" (TCP) or "udp".
    KovaString sTransport;
    /// The sink's callback address, such as "pipe:pxintf1a2b".
    KovaString sAddress;
    /// The peer for people: "uid 1000 pid 4242" for a pipe, "127.0.0.1:40312" otherwise.
    KovaString sPeer;
    /// The IPv4 address of a TCP or UDP peer; empty for a pipe.
    KovaString sPeerAddress;
    /// The port of a TCP or UDP peer; 0 for a pipe.
    int nPeerPort = 0;
    /// The user id of a pipe peer (from the kernel); -1 for TCP and UDP.
    long nPeerUid = -1;
    /// The process id of a pipe peer (from the kernel); -1 for TCP and UDP.
    long nPeerPid = -1;
    /// False when the message ended before a whole handle arrived.
    bool bHasHandle = false;
    /// The callback handle: the first four bytes of the message, unsigned.
    uint32_t nHandle = 0;
    /// True for a message in the framed form (length in the head, answered by the sink).
    bool bFramed = false;
    /// The bytes after the handle's eight bytes (for the framed form, the content only); for a
    /// dropped message, what had arrived, at most the sink's largest message.
    KovaString sBytes;
};

/// Counts a callback sink keeps from its start; a snapshot from getStatistics().
struct KovaSinkStatistics {
    /// Messages whose callback ran and returned.
    uint64_t nDelivered = 0;
    /// Messages dropped or failed, by KovaSinkDropReason.
    uint64_t anDropped[kKovaSinkDropReasonCount] = {};
    /// Bytes received on every connection and in every datagram.
    uint64_t nBytesReceived = 0;
    /// Stream connections accepted.
    uint64_t nConnectionsAccepted = 0;
    /// Stream connections open now.
    uint64_t nConnectionsOpen = 0;
    /// Datagrams received.
    uint64_t nDatagrams = 0;
    /// Framed messages of kept connections answered as duplicates and not dispatched again.
    uint64_t nDuplicates = 0;

    /// The count of one drop reason.
    uint64_t dropped(KovaSinkDropReason eReason) const {
        return anDropped[static_cast<int>(eReason)];
    }
};

/// Receives, on the sink thread, each message a callback sink takes and each one it drops.
/// Its calls must return quickly and must not throw (what they throw is logged and ignored);
/// they run before the message's callback (messageTaken) or when the drop happens.
class KVNET_API KovaSinkObserver {
public:
    virtual ~KovaSinkObserver();

    /// A complete message with a registered handle, just before its callback runs.
    virtual void messageTaken(const KovaSinkMessage& message);
    /// A message dropped, or a callback that threw (after messageTaken), with the reason.
    virtual void messageDropped(const KovaSinkMessage& message, KovaSinkDropReason eReason);
};

} // namespace KovaNet
