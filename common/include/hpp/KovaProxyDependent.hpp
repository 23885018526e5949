// Stands, in a notifying process, for one callback registered at a callback sink in another
// process: the sink's callback address and the callback's handle. remoteNotify opens one
// connection of the address's transport per notification and writes the handle and content;
// on request it waits for the sink's answer, or keeps one connection per address open.
#pragma once

#include "KovaConnection.hpp"
#include "KovaDependent.hpp"
#include "KovaNetExport.hpp"
#include "KovaNotification.hpp"
#include "KovaObjectBase.hpp"
#include "KovaReceiptHandler.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KovaNet {

using KovaSupport::KovaSmartPointer;

namespace detail {
struct ProxyState;
}

/// A callback address taken apart: "udp:host:port", "pipe:name", "socket:host:port" or
/// "ssl:host:port". Nothing is resolved or opened.
struct KovaCallbackAddress {
    /// The transport that the address names.
    enum Type {
        TypeNone,   ///< none of the four types: the address is ignored
        TypeUdp,    ///< "udp"
        TypePipe,   ///< "pipe"
        TypeSocket, ///< "socket" (TCP)
        TypeSsl     ///< "ssl"
    };

    /// TypeNone: the address starts with none of the four types and is ignored.
    Type m_nType = TypeNone;
    /// The type matched but nothing can follow it ("udp", "pipe", "socket", "ssl" alone).
    bool m_bTooShort = false;
    /// The host text before the port's ':' (TCP, UDP, SSL).
    KovaString m_sHost;
    /// The port as strtol reads it (see m_bPortValid).
    int m_nPort = 0;
    /// The pipe name (pipe addresses).
    KovaString m_sPipeName;
    /// The port text is a whole decimal number from 1 to 65535 (remoteNotify refuses others).
    bool m_bPortValid = false;
};

/// Stands, in a notifying process, for one callback registered at a callback sink in another
/// process: the sink's callback address and the callback's handle. Reference counted; several
/// threads may notify through one proxy at once.
class KVNET_API KovaProxyDependent : public KovaSupport::KovaDependent,
                                     public KovaSupport::KovaObjectBase {
public:
    /// How remoteNotify delivers to a pipe or TCP address (UDP and SSL always send as in
    /// DeliveryPlain and report Unconfirmed).
    enum Delivery {
        /// One connection per notification, nothing read back (the default).
        DeliveryPlain,
        /// One connection per notification; remoteNotify returns once the sink has answered.
        DeliveryConfirmed,
        /// One connection per callback address and process, shared by that address's proxies;
        /// up to getWindow() notifications travel unanswered, and a refusal is reported by a
        /// later remoteNotify or by flush.
        DeliveryKept,
        /// As DeliveryKept on the wire, but the caller does not wait: enqueue (or remoteNotify)
        /// copies the notification into the proxy's queue and returns a ticket; the address's
        /// writer thread sends what is queued, many notifications in one write, and every
        /// ticket gets one KovaReceipt, given to the receipt handler (see setReceiptHandler).
        /// UDP and SSL addresses are sent to at once, as in DeliveryPlain, with receipt
        /// Unconfirmed.
        DeliveryQueued
    };

    /// What is known of the outcome of this proxy's last notification.
    enum Confirmation {
        /// Nothing was sent yet.
        ConfirmationNone,
        /// Kept delivery: notifications of this proxy await the sink's answer (see flush).
        ConfirmationPending,
        /// The sink answered that the callback ran.
        Confirmed,
        /// Sent, but the sink does not answer (a plain sink, UDP, SSL, or DeliveryPlain).
        Unconfirmed
    };

    /// Milliseconds that one notification may take by default (see setDeadline).
    static constexpr int kDefaultDeadlineMs = 10000;
    /// Notifications that a kept connection carries unanswered by default (see setWindow).
    static constexpr int kDefaultWindow = 64;
    /// Notifications that a proxy's queue holds by default (see setQueueCapacity).
    static constexpr std::size_t kDefaultQueueCapacity = 65536;

    /// Stores both values as given; the address is parsed on each notification. Never fails
    /// on the address.
    KovaProxyDependent(const KovaString& sRemoteName, long hDependent);
    /// With queued notifications still without a receipt, waits up to the deadline for them,
    /// then gives the rest receipt NotSent (not yet written) or OutcomeUnknown (written, or
    /// being written), and returns once the handler has had them all.
    ~KovaProxyDependent() override;

    /// Chooses how later notifications are delivered; any thread, at any time.
    void setDelivery(Delivery eDelivery);
    /// The delivery set last (DeliveryPlain by default).
    Delivery getDelivery() const;

    /// Bounds connecting and sending one notification, and in the confirmed and kept modes
    /// waiting for the answer, to nMilliseconds (default kDefaultDeadlineMs); past it
    /// remoteNotify throws ETIMEDOUT. Name lookups of the host are not bounded by it. Throws
    /// KovaException (EINVAL) for a value below 1.
    void setDeadline(int nMilliseconds);
    /// The deadline in milliseconds.
    int getDeadline() const;

    /// The number of notifications that DeliveryKept lets travel unanswered on the address's
    /// connection before a call waits for an answer (default kDefaultWindow). Throws
    /// KovaException (EINVAL) for a value below 1.
    void setWindow(int nNotifications);
    /// The window.
    int getWindow() const;

    /// What is known of the last notification's outcome; see Confirmation.
    Confirmation getLastConfirmation() const;

    /// Queued delivery: the number of this proxy's notifications that may wait for their
    /// receipt (default kDefaultQueueCapacity). Throws KovaException (EINVAL) for 0.
    void setQueueCapacity(std::size_t nNotifications);
    /// The queue's capacity.
    std::size_t getQueueCapacity() const;

    /// Queued delivery: the handler told every receipt of this proxy's notifications (nullptr:
    /// none). Not owned; it must outlive the proxy's queued notifications. Without a handler a
    /// notification that was not delivered is reported as in kept delivery: by a later
    /// enqueue or remoteNotify (which then queues nothing) or by flush, never lost.
    void setReceiptHandler(KovaReceiptHandler* pHandler);
    /// The handler set last.
    KovaReceiptHandler* getReceiptHandler() const;

    /// Queued delivery: composes the notification (addContent runs here, on the caller's
    /// thread, into an unconnected connection of the transport's class that keeps it in
    /// memory; the content is copied once, into the queue) and queues it; returns its ticket,
    /// unique in the process and never 0. A full queue is waited on until the deadline, then
    /// KovaException (ETIMEDOUT) is thrown with nothing queued; called from a receipt handler
    /// it never waits (KovaException EAGAIN at once). Throws as remoteNotify does for an
    /// address it cannot use, EMSGSIZE for content over 268435455 bytes, and, without a
    /// handler, the report of an earlier notification instead of queuing. Works in every
    /// delivery mode.
    std::uint64_t enqueue(const KovaSupport::KovaNotification& notification);
    /// As enqueue, but never waits: false (nothing queued) when the queue is full.
    bool tryEnqueue(const KovaSupport::KovaNotification& notification, std::uint64_t& nTicket);

    /// Kept delivery: waits, within the deadline, until every notification sent on this
    /// proxy's address has been answered, then throws the oldest report of this proxy not yet
    /// given (a KovaRefusalException with isEarlier() true: a refusal, or an outcome that is
    /// unknown), one per call; call it again until it returns. Throws ETIMEDOUT when answers
    /// are missing at the deadline: their outcome is unknown. Queued delivery: waits, within
    /// the deadline, until every notification this proxy queued before has had its receipt
    /// (ETIMEDOUT otherwise; EDEADLK from a receipt handler); without a handler, then throws
    /// the oldest report not yet given, as kept delivery does. Does nothing for the other
    /// deliveries.
    void flush();

    /// The callback address as given.
    const KovaString& getRemoteName() const { return m_sRemoteName; }
    /// The handle narrowed to int, as the sink sees it.
    int getDependentHandle() const { return static_cast<int>(m_hDependent); }
    /// The handle with all its bits; the proxy registry keys by this value.
    long getFullDependentHandle() const { return m_hDependent; }

    /// Writes the notification's content after the handle; the base writes the notification's
    /// id as a typed long. Subclasses send their own content instead. The connection given is
    /// of the transport's own class (KovaPipeConnection, KovaSocketConnection,
    /// KovaUDPSocketConnection, KovaSSLSocketConnection), but for pipes and TCP it keeps what
    /// is written in memory, which is sent in one piece once addContent has returned. With a
    /// connection of its own (DeliveryPlain, DeliveryConfirmed) addContent runs only once the
    /// sink is connected, so it is not called when the sink cannot be reached; in DeliveryKept
    /// it runs before the notification is queued for the shared connection, which may not be
    /// open yet.
    virtual void addContent(KovaConnection& client,
                            const KovaSupport::KovaNotification& notification);

    /// Delivers one notification: connects to the callback address, writes the handle and
    /// the content (written by addContent into memory), and closes again. Throws the
    /// connection's KovaException when it cannot connect or write, KovaException (EINVAL) for a
    /// port that is not a whole number from 1 to 65535, KovaException (EACCES) for a UDP
    /// broadcast or multicast destination (never sent to), KovaException (ETIMEDOUT) past the
    /// deadline, std::out_of_range for an address that holds only its type; an address of
    /// unknown type does nothing.
    ///
    /// DeliveryConfirmed and DeliveryKept against a sink that answers: a refusal throws
    /// KovaRefusalException naming the handle, the notification and the sink's reason, with a
    /// code per reason: callback failed EREMOTEIO, unknown handle ENXIO, not permitted EACCES,
    /// over the size limit EMSGSIZE, malformed EBADMSG, sink closing ESHUTDOWN. ETIMEDOUT there
    /// means that the outcome is unknown: the notification may still be delivered. Confirmed
    /// delivery throws the call's own refusal. In DeliveryKept a call either writes its own
    /// notification and returns normally, or throws the report of an earlier notification of
    /// this proxy (isEarlier() true: a refusal, or an outcome that is unknown) and sends
    /// nothing; reports are given oldest first, one per call, each once, here or by flush.
    /// Against a sink that does not answer, each notification is delivered at most once and
    /// reported Unconfirmed, and later ones go in the plain form on a connection each. A plain
    /// content that cannot be written whole by the deadline throws ETIMEDOUT: its outcome is
    /// unknown, part of it may have been received.
    void remoteNotify(const KovaSupport::KovaNotification& notification);

    /// Splits an address the way remoteNotify reads it: the type by its leading characters
    /// (udp, pipe, socket, ssl, in that order), the separator after it unchecked; host and port
    /// at the first ':' of the rest, the port read like strtol (no digits give 0), and
    /// m_bPortValid set when the port text is a whole number from 1 to 65535. Without a ':'
    /// the whole rest is both host and port text. Never throws for the text.
    static KovaCallbackAddress parseCallbackAddress(const KovaString& sAddress);

protected:
    /// The callback address of the receiving sink.
    KovaString m_sRemoteName;
    /// The callback's handle in the receiving sink's registry.
    long m_hDependent;

private:
    // Delivery settings and outcomes; shared with the kept connections that carry this
    // proxy's notifications, which may outlive the proxy.
    std::shared_ptr<detail::ProxyState> m_spState;

    bool checkAddress(const KovaCallbackAddress& address) const;
    bool queue(const KovaSupport::KovaNotification& notification, bool bWait,
               std::uint64_t& nTicket);
    void sendWithoutAnswer(const KovaCallbackAddress& address,
                           const KovaSupport::KovaNotification& notification);

    KovaProxyDependent();
    KovaProxyDependent(const KovaProxyDependent&);
    KovaProxyDependent& operator=(const KovaProxyDependent&);
};

} // namespace KovaNet
