// Dispatch: finding a message's callback under the registry lock and running it with the
// connection it is given; for the loop, the connection a message came on, served from its
// gathered bytes.
#include "sink/Dispatch.hpp"

#include "sink/Gathered.hpp"
#include "sink/LoopState.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaNotificationCallback.hpp"

#include <optional>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// The registry's own map, for a lookup under the lock the dispatch already holds (lookup() would
// take it once more).
struct RegistryMap : KovaCallbackContainer {
    static KovaNotificationCallback* find(KovaCallbackContainer& container, int nId) {
        const NotificationCallbackMap& map = container.*(&RegistryMap::m_callbackMap);
        auto it = map.find(nId);
        return it == map.end() ? nullptr : it->second.get();
    }
};

} // namespace

CallbackOutcome runCallback(KovaCallbackContainer& container, uint32_t nHandle,
                            const KovaString& sAddress,
                            FunctionRef<KovaSmartPointer<KovaConnection>&()> makeConnection,
                            int& nCode, KovaString& sFailure, FunctionRef<void()> onReturned,
                            DispatchState* pDispatch) {
    nCode = 0;
    try {
        (void)sAddress;
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: hCallback=" << static_cast<long>(nHandle)
                    << endrecord;
        // Declared in this order, the callback reference goes before the lock.
        KovaSupport::KovaCriticalSection lock(container.mutex(), true);
        KovaSmartPointer<KovaNotificationCallback> spCallback =
            RegistryMap::find(container, static_cast<int>(nHandle));
        if (!spCallback) {
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: unable to find callback... ignoring "
                           "notification"
                        << endrecord;
            return CallbackOutcome::UnknownHandle;
        }
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: found callback... invoking" << endrecord;
        {
            // A sink destroyed by this callback gives the lock up itself (its registry goes).
            DispatchState::Holding holding(pDispatch, lock);
            spCallback->callback(makeConnection());
        }
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: callback returned" << endrecord;
        if (onReturned) {
            onReturned();
        }
        return CallbackOutcome::Delivered;
    } catch (const KovaException& e) {
        // One notifier's fault ends only its own notification.
        nCode = e.getCode();
        sFailure = "exception=" + std::to_string(e.getCode()) + " " + e.getText();
    } catch (const std::exception& e) {
        sFailure = KovaString("callback failed: ") + e.what();
    } catch (...) {
        sFailure = "callback failed";
    }
    return CallbackOutcome::Threw;
}

int dispatchNotification(KovaCallbackContainer& container,
                         KovaSupport::KovaSmartPointer<KovaConnection>& spConnection,
                         const KovaString& sAddress) {
    long hCallback = 0;
    try {
        hCallback = spConnection->receiveLong();
    } catch (const KovaException& e) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                    << " notification dropped: " << e.getText() << endrecord;
        return e.getCode();
    }
    int nCode = 0;
    KovaString sFailure;
    CallbackOutcome eOutcome = runCallback(
        container, static_cast<uint32_t>(hCallback), sAddress,
        [&]() -> KovaSmartPointer<KovaConnection>& { return spConnection; }, nCode, sFailure);
    if (eOutcome == CallbackOutcome::Threw) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: notification dropped: " << sFailure
                    << endrecord;
    }
    return nCode;
}

namespace loop {

namespace {

// Makes the callback's connection for r in spInto.
void connectionFor(LoopState& s, Connection* pConnection, Ready& r,
                   KovaSmartPointer<KovaConnection>& spInto, GatheredEnd*& pEnd) {
    if (s.endpoint.eTransport == SinkTransport::Udp) {
        spInto = new KovaBufferConnection(r.bytes.data(), static_cast<int>(r.bytes.size()),
                                          KovaString());
        spInto->setLocalAccess(r.nPeerAddress == kLoopback);
        char head[frame::kHeadSize];
        spInto->get(head, sizeof head);
        return;
    }
    GatheredSetUp setUp;
    setUp.nFd = pConnection->fd.get();
    setUp.bytes = std::move(r.bytes);
    setUp.nPosition = r.nPosition;
    setUp.eWrites = r.bFramed ? PeerWrites::Refused : PeerWrites::Bounded;
    // One budget for all the writes of this dispatch.
    setUp.budget.nWakeFd = s.waker.fd();
    setUp.budget.pClosing = &s.bClosing;
    if (s.endpoint.eTransport == SinkTransport::Pipe) {
        s.gathered.pipe(std::move(setUp), s.endpoint.iAccessRights, spInto, pEnd);
        return;
    }
    setUp.bLocalAccess = pConnection->nPeerAddress == kLoopback;
    s.gathered.socket(std::move(setUp), s.endpoint.pTcpServer, spInto, pEnd);
}

} // namespace

frame::Status runMessage(LoopState& s, Connection* pConnection, Ready& r) {
    if (!pConnection && s.endpoint.eTransport != SinkTransport::Udp) {
        drop(s, nullptr, &r, KovaSinkDropReason::SinkClosing);
        return frame::Status::SinkClosing;
    }
    // The observer's copy of the message is made before the bytes move to the connection.
    std::optional<KovaSinkMessage> message;
    bool bObserved = s.shared.observed();
    if (bObserved) {
        message = describe(s, pConnection, &r);
    }
    KovaSmartPointer<KovaConnection> spConnection;
    GatheredEnd* pEnd = nullptr;
    int nCode = 0;
    KovaString sFailure;
    CallbackOutcome eOutcome = runCallback(
        s.container, r.nHandle, s.endpoint.sAddress,
        [&]() -> KovaSmartPointer<KovaConnection>& {
            // What the loop counted so far is seen from the callback on.
            publish(s);
            if (bObserved) {
                s.shared.taken(*message);
            }
            connectionFor(s, pConnection, r, spConnection, pEnd);
            return spConnection;
        },
        nCode, sFailure,
        [&s]() { count(s, [](KovaSinkStatistics& stats) { ++stats.nDelivered; }); },
        &s.dispatchState);
    if (pEnd) {
        // One that the callback kept behaves as disconnected; its bytes serve the next message.
        recycle(s, pEnd->letGo());
        s.gathered.handBack(spConnection);
    }
    spConnection = KovaSmartPointer<KovaConnection>();
    switch (eOutcome) {
    case CallbackOutcome::Delivered:
        if (r.nForm == frame::kFormKept) {
            remember(s, r.nSender, r.nSequence);
        }
        return frame::Status::Delivered;
    case CallbackOutcome::UnknownHandle:
        drop(s, pConnection, &r, KovaSinkDropReason::UnknownHandle);
        return frame::Status::UnknownHandle;
    case CallbackOutcome::Threw:
        break;
    }
    if (nCode != 0) {
        s.rc = nCode;
    }
    if (r.nForm == frame::kFormKept) {
        remember(s, r.nSender, r.nSequence);
    }
    drop(s, pConnection, &r, KovaSinkDropReason::CallbackThrew, sFailure.c_str(),
         bObserved ? &*message : nullptr);
    return frame::Status::CallbackFailed;
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
