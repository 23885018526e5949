#include "KovaProxyDependent.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/Notifier.hpp"
#include "notify/OwnConnection.hpp"
#include "notify/Queued.hpp"

#include "KovaException.hpp"
#include "KovaSSLSocketConnection.hpp"
#include "KovaUDPSocketConnection.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace KovaNet {

using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

// Host before the first ':', port after it; without one, the whole text is both.
void splitHostPort(const KovaString& sText, KovaCallbackAddress& address) {
    KovaString::size_type nColon = sText.find(':');
    KovaString sPort;
    if (nColon == KovaString::npos) {
        address.m_sHost = sText;
        sPort = sText;
    } else {
        address.m_sHost = sText.substr(0, nColon);
        sPort = sText.substr(nColon + 1);
    }
    address.m_nPort = static_cast<int>(std::strtol(sPort.c_str(), nullptr, 10));
    // A port is digits only, 1 to 65535: "70559", "5023x" or " 5023" would otherwise reach
    // some other port.
    bool bDigits = !sPort.empty() && sPort.size() <= 5;
    for (char c : sPort) {
        bDigits = bDigits && c >= '0' && c <= '9';
    }
    address.m_bPortValid = bDigits && address.m_nPort >= 1 && address.m_nPort <= 65535;
}

// The notifier numbers the outcomes as the public enumeration does.
static_assert(
    static_cast<int>(detail::Confirmation::None) == KovaProxyDependent::ConfirmationNone &&
        static_cast<int>(detail::Confirmation::Pending) ==
            KovaProxyDependent::ConfirmationPending &&
        static_cast<int>(detail::Confirmation::Confirmed) == KovaProxyDependent::Confirmed &&
        static_cast<int>(detail::Confirmation::Unconfirmed) == KovaProxyDependent::Unconfirmed,
    "the outcomes match");

KovaProxyDependent::Confirmation publicOf(detail::Confirmation eConfirmation) {
    return static_cast<KovaProxyDependent::Confirmation>(eConfirmation);
}

// A pipe or TCP address's parts, as the notifier takes them.
detail::Target targetOf(const KovaCallbackAddress& address) {
    detail::Target target;
    target.eKind = address.m_nType == KovaCallbackAddress::TypePipe ? detail::Target::Pipe
                                                                    : detail::Target::Tcp;
    target.sPipeName = address.m_sPipeName;
    target.sHost = address.m_sHost;
    target.nPort = address.m_nPort;
    return target;
}

[[noreturn]] void refuseValue(const char* pszOperation, const char* pszWhat) {
    throw KovaException(KovaString("KovaProxyDependent::") + pszOperation + ": " + pszWhat, EINVAL);
}

bool startsWith(const KovaString& sText, const char* pszPrefix, KovaString::size_type nLen) {
    return sText.compare(0, nLen, pszPrefix) == 0;
}

// A proxy's route, with the parsed address it was worked out from.
class ProxyRoute final : public detail::OwnRoute {
public:
    ProxyRoute(const KovaString& sAddress, const KovaCallbackAddress& address)
        : OwnRoute(sAddress,
                   address.m_nType == KovaCallbackAddress::TypePipe ? detail::Target::Pipe
                                                                    : detail::Target::Tcp,
                   address.m_sPipeName, address.m_sHost, address.m_nPort,
                   address.m_bTooShort || (address.m_nType != KovaCallbackAddress::TypePipe &&
                                           address.m_nType != KovaCallbackAddress::TypeSocket)),
          m_address(address),
          m_bOwnTransport(
              !address.m_bTooShort &&
              (address.m_nType == KovaCallbackAddress::TypePipe ||
               (address.m_nType == KovaCallbackAddress::TypeSocket && address.m_bPortValid))) {}
    const KovaCallbackAddress& address() const { return m_address; }
    // A pipe, or TCP with a valid port: the address passes the checks, and the notifier's own
    // connections carry it.
    bool ownTransport() const { return m_bOwnTransport; }

private:
    KovaCallbackAddress m_address;
    bool m_bOwnTransport;
};

ProxyRoute& makeRoute(detail::ProxyState& state, const KovaString& sAddress,
                      std::unique_ptr<ProxyRoute>& spOwned);

// The proxy's route for sAddress, worked out on its first notification. A subclass may have
// changed the address since: then one for this call alone, in spOwned.
inline ProxyRoute& routeOf(detail::ProxyState& state, const KovaString& sAddress,
                           std::unique_ptr<ProxyRoute>& spOwned) {
    auto* pRoute = static_cast<ProxyRoute*>(state.pRoute.load(std::memory_order_acquire));
    if (pRoute && detail::sameAddress(pRoute->text(), sAddress)) {
        return *pRoute;
    }
    return makeRoute(state, sAddress, spOwned);
}

// routeOf's first notification, and a changed address.
ProxyRoute& makeRoute(detail::ProxyState& state, const KovaString& sAddress,
                      std::unique_ptr<ProxyRoute>& spOwned) {
    auto* pRoute = static_cast<ProxyRoute*>(state.pRoute.load(std::memory_order_acquire));
    if (!pRoute) {
        std::unique_ptr<ProxyRoute> spNew(
            new ProxyRoute(sAddress, KovaProxyDependent::parseCallbackAddress(sAddress)));
        detail::OwnRoute* pExpected = nullptr;
        if (state.pRoute.compare_exchange_strong(pExpected, spNew.get(),
                                                 std::memory_order_acq_rel)) {
            pRoute = spNew.release();
        } else {
            pRoute = static_cast<ProxyRoute*>(pExpected);
        }
    }
    if (pRoute->text() == sAddress) {
        return *pRoute;
    }
    spOwned.reset(new ProxyRoute(sAddress, KovaProxyDependent::parseCallbackAddress(sAddress)));
    return *spOwned;
}

// addContent of a proxy, for the notifier.
struct ContentOf {
    KovaProxyDependent* pProxy;
    const KovaNotification* pNotification;
    static void compose(void* pContext, KovaConnection& connection) {
        const ContentOf& c = *static_cast<const ContentOf*>(pContext);
        c.pProxy->addContent(connection, *c.pNotification);
    }
};

} // namespace

KovaProxyDependent::KovaProxyDependent(const KovaString& sRemoteName, long hDependent)
    : KovaSupport::KovaDependent(), KovaSupport::KovaObjectBase(), m_sRemoteName(sRemoteName),
      m_hDependent(hDependent),
      m_spState(std::make_shared<detail::ProxyState>(DeliveryPlain, kDefaultDeadlineMs,
                                                     kDefaultWindow, kDefaultQueueCapacity)) {}

KovaProxyDependent::~KovaProxyDependent() {
    try {
        detail::closeQueued(m_spState, detail::Deadline(getDeadline()));
    } catch (const std::exception&) {
        // Only a lack of memory: the receipts left are given by the writer as they come.
    }
    // The state may outlive the proxy (kept channels hold it); the route, which holds the
    // address's channel, goes with the proxy.
    delete m_spState->pRoute.exchange(nullptr);
}

void KovaProxyDependent::setQueueCapacity(std::size_t nNotifications) {
    if (nNotifications == 0) {
        refuseValue("setQueueCapacity", "the queue must hold at least 1 notification.");
    }
    m_spState->nCapacity = nNotifications;
    // Waiting callers may fit now.
    std::lock_guard<std::mutex> lock(m_spState->mutex());
    m_spState->changed().notify_all();
}

std::size_t KovaProxyDependent::getQueueCapacity() const {
    return m_spState->nCapacity;
}

void KovaProxyDependent::setReceiptHandler(KovaReceiptHandler* pHandler) {
    m_spState->pHandler = pHandler;
}

KovaReceiptHandler* KovaProxyDependent::getReceiptHandler() const {
    return static_cast<KovaReceiptHandler*>(m_spState->pHandler.load());
}

std::uint64_t KovaProxyDependent::enqueue(const KovaNotification& notification) {
    std::uint64_t nTicket = 0;
    queue(notification, true, nTicket);
    return nTicket;
}

bool KovaProxyDependent::tryEnqueue(const KovaNotification& notification, std::uint64_t& nTicket) {
    return queue(notification, false, nTicket);
}

void KovaProxyDependent::setDelivery(Delivery eDelivery) {
    m_spState->nDelivery = eDelivery;
}

KovaProxyDependent::Delivery KovaProxyDependent::getDelivery() const {
    return static_cast<Delivery>(m_spState->nDelivery.load());
}

void KovaProxyDependent::setDeadline(int nMilliseconds) {
    if (nMilliseconds < 1) {
        refuseValue("setDeadline", "the deadline must be at least 1 ms.");
    }
    m_spState->nDeadlineMs = nMilliseconds;
}

int KovaProxyDependent::getDeadline() const {
    return m_spState->nDeadlineMs;
}

void KovaProxyDependent::setWindow(int nNotifications) {
    if (nNotifications < 1) {
        refuseValue("setWindow", "the window must hold at least 1 notification.");
    }
    m_spState->nWindow = nNotifications;
}

int KovaProxyDependent::getWindow() const {
    return m_spState->nWindow;
}

KovaProxyDependent::Confirmation KovaProxyDependent::getLastConfirmation() const {
    std::lock_guard<std::mutex> lock(m_spState->mutex());
    m_spState->adoptLocked();
    return m_spState->nOutstanding > 0 || m_spState->nReceipted < m_spState->nEnqueued
               ? ConfirmationPending
               : publicOf(m_spState->eLast);
}

void KovaProxyDependent::flush() {
    const Delivery eDelivery = getDelivery();
    bool bQueuedBefore = false;
    {
        std::lock_guard<std::mutex> lock(m_spState->mutex());
        m_spState->adoptLocked();
        bQueuedBefore = m_spState->nEnqueued > 0;
    }
    if (eDelivery == DeliveryQueued || bQueuedBefore) {
        detail::flushQueued(m_spState, detail::Deadline(getDeadline()));
    }
    if (eDelivery != DeliveryKept) {
        return;
    }
    KovaCallbackAddress address = parseCallbackAddress(m_sRemoteName);
    if (address.m_nType != KovaCallbackAddress::TypePipe &&
        address.m_nType != KovaCallbackAddress::TypeSocket) {
        return;
    }
    detail::flushKept(m_sRemoteName, targetOf(address), m_spState, detail::Deadline(getDeadline()));
}

void KovaProxyDependent::addContent(KovaConnection& client, const KovaNotification& notification) {
    client.transfer(static_cast<long>(notification.getId()));
}

KovaCallbackAddress KovaProxyDependent::parseCallbackAddress(const KovaString& sAddress) {
    KovaCallbackAddress address;
    // The separator after the type is skipped unchecked, so the rest starts one past the type.
    KovaString::size_type nRest = 0;
    if (startsWith(sAddress, "udp", 3)) {
        address.m_nType = KovaCallbackAddress::TypeUdp;
        nRest = 4;
    } else if (startsWith(sAddress, "pipe", 4)) {
        address.m_nType = KovaCallbackAddress::TypePipe;
        nRest = 5;
    } else if (startsWith(sAddress, "socket", 6)) {
        address.m_nType = KovaCallbackAddress::TypeSocket;
        nRest = 7;
    } else if (startsWith(sAddress, "ssl", 3)) {
        address.m_nType = KovaCallbackAddress::TypeSsl;
        nRest = 4;
    } else {
        return address;
    }
    if (sAddress.size() < nRest) {
        address.m_bTooShort = true;
        return address;
    }
    KovaString sRest = sAddress.substr(nRest);
    if (address.m_nType == KovaCallbackAddress::TypePipe) {
        address.m_sPipeName = sRest;
    } else {
        splitHostPort(sRest, address);
    }
    return address;
}

// Checks the address as every delivery does: false for one of unknown type (nothing to do).
bool KovaProxyDependent::checkAddress(const KovaCallbackAddress& address) const {
    if (address.m_bTooShort) {
        throw std::out_of_range("KovaProxyDependent::remoteNotify: address too short: " +
                                m_sRemoteName);
    }
    if (address.m_nType == KovaCallbackAddress::TypeNone) {
        return false;
    }
    if (address.m_nType != KovaCallbackAddress::TypePipe && !address.m_bPortValid) {
        throw KovaException("KovaProxyDependent::remoteNotify: the port of " + m_sRemoteName +
                                " is not a number from 1 to 65535.",
                            EINVAL);
    }
    return true;
}

bool KovaProxyDependent::queue(const KovaNotification& notification, bool bWait,
                               std::uint64_t& nTicket) {
    std::unique_ptr<ProxyRoute> spOwnedRoute;
    ProxyRoute& route = routeOf(*m_spState, m_sRemoteName, spOwnedRoute);
    const KovaCallbackAddress& address = route.address();
    const long nId = static_cast<long>(notification.getId());
    if (!checkAddress(address)) {
        detail::Failure f{"KovaProxyDependent::enqueue: " + m_sRemoteName +
                              " is not a callback address; nothing was sent.",
                          EINVAL};
        f.sReason = "not a callback address";
        nTicket = detail::receiptNow(m_spState, nId, detail::kReceiptNotSent, f);
        return true;
    }
    if (address.m_nType == KovaCallbackAddress::TypeUdp ||
        address.m_nType == KovaCallbackAddress::TypeSsl) {
        // Sent at once, as always: nothing answers.
        sendWithoutAnswer(address, notification);
        nTicket = detail::receiptNow(m_spState, nId, detail::kReceiptUnconfirmed,
                                     detail::Failure{KovaString(), 0});
        return true;
    }
    // Composed here, on the caller's thread, into memory: the writer sends it later.
    detail::Message message;
    ContentOf content{this, &notification};
    detail::composeQueued(route, detail::Composer{&ContentOf::compose, &content}, message);
    nTicket = detail::enqueueQueued(route, static_cast<uint32_t>(m_hDependent), nId, message,
                                    m_spState, bWait);
    return nTicket != 0;
}

void KovaProxyDependent::sendWithoutAnswer(const KovaCallbackAddress& address,
                                           const KovaNotification& notification) {
    if (address.m_nType == KovaCallbackAddress::TypeSsl) {
        // The SSL connection keeps its own ways; it is local, so leaving closes it.
        KovaSSLSocketConnection connection(address.m_sHost, address.m_nPort, true);
        connection.transfer(m_hDependent);
        addContent(connection, notification);
        return;
    }
    KovaUDPSocketConnection datagram(address.m_sHost, address.m_nPort, false);
    // A notification is never a broadcast, whatever address a sink published.
    datagram.setBroadcast(false);
    datagram.transfer(m_hDependent);
    addContent(datagram, notification);
    // Other failures are logged by the connection; there is no one to tell.
    if (!datagram.transmit() && datagram.getTransmitError() == EACCES) {
        throw KovaException("KovaProxyDependent::remoteNotify: refusing to notify the "
                            "broadcast or multicast destination " +
                                m_sRemoteName + ".",
                            EACCES);
    }
}

void KovaProxyDependent::remoteNotify(const KovaNotification& notification) {
    std::unique_ptr<ProxyRoute> spOwnedRoute;
    ProxyRoute& route = routeOf(*m_spState, m_sRemoteName, spOwnedRoute);
    const KovaCallbackAddress& address = route.address();
    if (!route.ownTransport() && !checkAddress(address)) {
        return;
    }
    auto setLast = [this](detail::Confirmation eLast) {
        detail::ProxyState& state = *m_spState;
        // Most notifications come to what the one before came to: recorded already, in this
        // process, it needs no lock.
        // The process first: the child's reset of the outcome is published before its pid.
        if (state.nPid.load(std::memory_order_acquire) == detail::currentPid() &&
            state.eLast.load(std::memory_order_relaxed) == eLast) {
            return;
        }
        std::lock_guard<std::mutex> lock(state.mutex());
        state.adoptLocked();
        state.eLast = eLast;
    };
    if (address.m_nType == KovaCallbackAddress::TypeSsl ||
        address.m_nType == KovaCallbackAddress::TypeUdp) {
        sendWithoutAnswer(address, notification);
        setLast(detail::Confirmation::Unconfirmed);
        return;
    }
    // Read once: another thread may change the mode, and the content must match the path.
    const Delivery eDelivery = getDelivery();
    if (eDelivery == DeliveryQueued) {
        std::uint64_t nTicket = 0;
        queue(notification, true, nTicket);
        return;
    }
    const detail::Deadline::Clock::time_point now = detail::Deadline::now();
    const detail::Deadline deadline(now + std::chrono::milliseconds(getDeadline()));

    if (eDelivery != DeliveryKept) {
        // addContent writes into a connection of the transport's own class, which keeps what
        // it writes in memory: the message goes out in one piece, with the framed form's
        // length first. It runs once the sink is connected.
        ContentOf content{this, &notification};
        const detail::Composer composer{&ContentOf::compose, &content};
        setLast(detail::sendOnOwnRoute(route, static_cast<uint32_t>(m_hDependent),
                                       static_cast<long>(notification.getId()), composer,
                                       eDelivery == DeliveryConfirmed, now, deadline));
        return;
    }
    // The kept connection is shared, and may be written by another thread: the content is
    // composed before the message is queued, on the route's content connection.
    detail::Message message;
    ContentOf content{this, &notification};
    detail::composeQueued(route, detail::Composer{&ContentOf::compose, &content}, message);
    detail::sendKept(route.text(), route.target(), static_cast<uint32_t>(m_hDependent),
                     static_cast<long>(notification.getId()), message, m_spState, deadline);
}

} // namespace KovaNet
