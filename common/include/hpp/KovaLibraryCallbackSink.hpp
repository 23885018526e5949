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
#include <memory>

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

    // Idle deadline for each read of an incoming notification, in milliseconds (default
    // 10000); a notifier that sends nothing for that long is dropped.
    void setReceiveTimeout(int nMilliseconds);

    /// Hands each message taken and each drop to pObserver on the sink thread (null: none).
    /// The sink does not own it; it must outlive the sink or be reset to null first.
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
    // Reads one notification and hands it to its callback; rc takes the code of a failure.
    void dispatch(KovaSmartPointer<KovaConnection>& spConnection, int& rc);
    // A short pause after a failed wait that ends early when the sink closes.
    void pause();

    struct State;
    std::unique_ptr<State> m_pState;
};

} // namespace KovaNet
