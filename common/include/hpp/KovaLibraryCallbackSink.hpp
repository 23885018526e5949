// The receiving end of cross-process notifications: a thread that owns one callback server (a
// local pipe, TCP or UDP server) and one callback registry. Notifiers connect to the callback
// address it publishes and send a callback handle followed by the notification's content.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "KovaIPCServer.hpp"
#include "KovaNetExport.hpp"
#include "KovaSinkObserver.hpp"
#include "KovaSinkOptions.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"
#include "KovaThread.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace KovaNet {

/// The receiving end of cross-process notifications: a thread with one event loop over its
/// callback server (a local pipe, TCP or UDP server) and every notifier's connection, and one
/// callback registry. The sink owns its server and its registry.
class KVNET_API KovaLibraryCallbackSink : public KovaSupport::KovaThread {
public:
    /// Starts the sink thread and returns once its server accepts notifications.
    /// @throws KovaSupport::KovaException that says why, when the server cannot be set up.
    explicit KovaLibraryCallbackSink(const KovaString& sModuleName);
    /// Starts a sink set up as options say (see KovaSinkOptions); the environment decides only
    /// what the options leave open. A chosen pipe name or fixed port that is taken is refused
    /// with EADDRINUSE, naming it; a wrong option with EINVAL.
    /// @throws KovaSupport::KovaException that says why, when the server cannot be set up.
    KovaLibraryCallbackSink(const KovaString& sModuleName, const KovaSinkOptions& options);
    /// Ends the loop (a running callback finishes first; messages not yet dispatched are
    /// dropped and counted), waits for the sink thread, then closes the server. From one of its
    /// own callbacks (which run on the sink thread) the sink may be destroyed too: the loop
    /// then ends once that callback returns, without calling the callback or the observer
    /// again, and the thread closes the server.
    ~KovaLibraryCallbackSink() override;

    /// The registry of callbacks; it lives as long as the sink.
    KovaCallbackContainer& getCallbackContainer();
    /// The address to hand to notifiers, such as pipe:pxintf1a2b or socket:127.0.0.1:5023.
    KovaString getCallbackAddress();
    /// The port of a TCP or UDP sink (5023 or above; 5023 for a pipe sink).
    virtual short getCallbackSocket() const;
    /// The port of a TCP or UDP sink, 0 to 65535 (5023 for a pipe sink).
    int getCallbackPort() const;
    /// The sink thread's body: sets the server up, then serves until the sink is destroyed or
    /// stopped (requestStop()), and closes the server; returns the code of the last callback
    /// failure, or 0 (-1 when the loop itself failed).
    int run() override;

    /// The deadline of one message as a whole, from its connection's acceptance (or, on a kept
    /// connection, from its first byte) to its end, in milliseconds (default 10000). A message
    /// not complete by then is dropped with reason "deadline" and its connection closed.
    void setReceiveTimeout(int nMilliseconds);
    /// How long a plain message's sender may stay silent with its end still open before the
    /// message counts as complete and is dispatched, in milliseconds; 0 (the default) is off: a
    /// plain message is complete only when its sender ends the stream, and one still open at
    /// the deadline is dropped with reason "deadline". Set it only for senders that keep their
    /// end open after a message: a sender that pauses longer inside a message is cut short
    /// there. @throws KovaSupport::KovaException with code EINVAL for a negative time.
    void setSettleTime(int nMilliseconds);
    /// The largest message in bytes, head included (default 16 MiB). A larger one is refused
    /// with reason "over size", its bytes discarded and its connection closed.
    void setMaxMessageSize(std::size_t nBytes);
    /// Caps on open stream connections that are not being dispatched: nTotal in all (default
    /// 256) and nPerPeer per peer (default 64; a peer is the user id for pipes, the source
    /// address for TCP). At a cap the oldest such connection of the peer with the most is
    /// dropped with reason "evicted".
    void setMaxIncompleteConnections(std::size_t nTotal, std::size_t nPerPeer);
    /// The most bytes that all incomplete messages may hold together (default 64 MiB); past it
    /// the oldest connection of the peer holding the most is dropped with reason "evicted".
    void setMaxHeldBytes(std::size_t nBytes);
    /// How long a kept connection (one that has sent framed messages) may stay idle between
    /// messages before the sink closes it, in milliseconds (default 60000).
    void setIdleLimit(int nMilliseconds);
    /// The most answers a connection may leave unread (default 1024); past it the sink drops
    /// the connection.
    void setMaxUnsentAnswers(std::size_t nAnswers);
    /// How many senders of kept connections the sink remembers to discard duplicates (default
    /// 1024; the least recently seen are forgotten first).
    void setMaxSenders(std::size_t nSenders);
    /// Restricts a pipe sink to peers whose user id is in users or whose primary or
    /// supplementary group is in groups, checked with the kernel's peer credentials on each
    /// connection; two empty lists (the default) let in anyone who can reach the socket file.
    /// A refused peer's message is dropped with reason "not permitted". TCP and UDP sinks
    /// ignore it.
    void setPermittedPeers(const std::vector<uid_t>& users, const std::vector<gid_t>& groups);

    /// Hands each message taken and each drop to pObserver on the sink thread (null: none).
    /// The sink does not own it; it must outlive the sink or be reset to null first. Once
    /// setObserver returns, no call to the previous observer is in progress.
    void setObserver(KovaSinkObserver* pObserver);
    /// Ends the loop without destroying the sink; from any thread, also from a callback, and
    /// returns at once. A running callback finishes first, messages not yet dispatched are
    /// dropped with reason "sink closing" (framed ones answered so), the server is closed, so
    /// that notifiers fail to connect, and getState() turns to KovaSinkState::Stopped. wait()
    /// waits for the thread to end; the sink does not serve again. (KovaThread::stop() only
    /// sets the thread's flag.)
    void requestStop();
    /// Whether the loop serves: KovaSinkState::Serving from the constructor's return until
    /// requestStop() or the destructor (Stopped), or a failure of the loop itself (Failed, with
    /// a level-1 record; its server is closed then). May be called from any thread.
    KovaSinkState getState() const;
    /// A snapshot of the sink's counts; may be called from any thread. A delivery is counted
    /// before the sink releases the registry lock after the callback, so a thread that holds
    /// that lock (getCallbackContainer().mutex()) sees every callback that has returned.
    KovaSinkStatistics getStatistics() const;
    /// Stream connections that closed without sending a byte, such as another server's test
    /// of whether this sink is alive before it takes a pipe name; they are no message and are
    /// not counted as dropped. May be called from any thread.
    uint64_t getEmptyConnections() const;

protected:
    /// Creates the server of the transport PXINTF_CALLB_CONN_TYPE names (a pipe by default)
    /// and sets the callback address; on the sink thread. @throws KovaSupport::KovaException.
    void establishCallbackServer();
    /// Creates the pipe server of the first name of the series pxintf<pid>, ..._<n> that no
    /// other sink claims and no live socket holds (a stale socket is replaced).
    /// @throws KovaSupport::KovaException.
    void establishDefaultCallbackServer();
    /// Waits until the sink thread has set the server up.
    /// @throws KovaSupport::KovaException the set-up failed with.
    void waitForServerPort();
    /// Moves a TCP or UDP sink one port up; false for a pipe sink or at port 32767.
    bool tryNextPort();
    /// Sets m_sIpAddr to the address "localhost" resolves to (left as it is on failure).
    void getMyIpAddr();

    /// "pipe", "socket" or "udp" once the server exists.
    KovaString m_sCallbackType;
    /// The dotted IPv4 address of a TCP or UDP sink.
    KovaString m_sIpAddr;
    /// The callback address.
    KovaString m_sCallbackName;
    /// The callback server; owned through this pointer.
    KovaSmartPointer<KovaIPCServer> m_spCallbackServer;
    /// Set by the sink thread once the server object and the address exist (the constructor
    /// itself waits until the server is set up completely).
    std::atomic<bool> m_bThreadStarted;
    /// The port of a TCP or UDP sink.
    short m_nCallbackServerPort;
    /// The registry of callbacks.
    KovaCallbackContainer m_callbackContainer;

private:
    KovaLibraryCallbackSink();
    KovaLibraryCallbackSink(const KovaLibraryCallbackSink&);
    KovaLibraryCallbackSink& operator=(const KovaLibraryCallbackSink&);

    // Create the pipe server (record: the words of its level-9 record) or the TCP or UDP
    // server of m_sCallbackType, and set the callback address.
    void createPipeServer(const char* pszRecord);
    void createNetworkServer();
    // Binds a TCP or UDP server, one port up for each address in use.
    void openServer();

    struct State;
    std::unique_ptr<State> m_pState;
};

} // namespace KovaNet
