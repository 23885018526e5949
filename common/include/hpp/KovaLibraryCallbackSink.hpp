// The receiving end of cross-process notifications: a thread that owns one callback server (a
// local pipe, TCP or UDP server) and one callback registry. Notifiers connect to the callback
// address it publishes and send a callback handle followed by the notification's content.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "KovaIPCServer.hpp"
#include "KovaNetExport.hpp"
#include "KovaSinkObserver.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"
#include "KovaThread.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace KovaNet {

class KVNET_API KovaLibraryCallbackSink : public KovaSupport::KovaThread {
public:
    // Starts the sink thread and returns once its server accepts notifications; throws the
    // KovaException that says why when the server cannot be set up.
    explicit KovaLibraryCallbackSink(const KovaString& sModuleName);
    // Closes the server and waits for the sink thread to end. A sink must not be destroyed
    // from one of its own callbacks, which run on that thread.
    ~KovaLibraryCallbackSink() override;

    KovaCallbackContainer& getCallbackContainer();
    // The address to hand to notifiers, such as pipe:pxintf1a2b or socket:127.0.0.1:5023.
    KovaString getCallbackAddress();
    virtual short getCallbackSocket() const;
    int run() override;

    /// The deadline of one message as a whole, from its connection's acceptance (or, on a kept
    /// connection, from its first byte) to its end, in milliseconds (default 10000). A message
    /// not complete by then is dropped with reason "deadline" and its connection closed.
    void setReceiveTimeout(int nMilliseconds);
    /// How long a plain message's sender may stay silent with its end still open before the
    /// message counts as complete and is dispatched, in milliseconds (default 500). Plain
    /// senders close after their message; one that pauses longer inside it is cut short there.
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
    /// A snapshot of the sink's counts; may be called from any thread.
    KovaSinkStatistics getStatistics() const;

protected:
    void establishCallbackServer();
    void establishDefaultCallbackServer();
    void waitForServerPort();
    bool tryNextPort();
    void getMyIpAddr();

    KovaString m_sCallbackType;
    KovaString m_sIpAddr;
    KovaString m_sCallbackName;
    KovaSmartPointer<KovaIPCServer> m_spCallbackServer;
    // Set by the sink thread once the server object and the address exist (the constructor
    // itself waits until the server is set up completely).
    std::atomic<bool> m_bThreadStarted;
    short m_nCallbackServerPort;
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
