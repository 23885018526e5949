/// @file
/// The sending side of UDP: typed values written into this buffer connection are collected and
/// sent as one datagram by transmit. Each transmit uses a socket of its own and resolves the
/// destination again; nothing is ever read back.
#pragma once

#include "KovaBufferConnection.hpp"

#include <cstdint>

namespace KovaNet {

/// A buffer connection whose written bytes transmit() sends as one IPv4 UDP datagram.
///
/// The object owns its buffer (see KovaBufferConnection) and holds no descriptor between
/// calls: each transmit() opens a datagram socket and closes it before returning.
class KVNET_API KovaUDPSocketConnection : public KovaBufferConnection {
public:
    /// Only stores the destination: sRemoteName (a host name or dotted address), nPort and
    /// bIdentify; no socket is made here.
    KovaUDPSocketConnection(const KovaString& sRemoteName, int nPort, bool bIdentify);
    /// Frees the buffer; there is no socket to close.
    ~KovaUDPSocketConnection() override;

    using KovaConnection::transfer;

    /// Sends everything written so far as one datagram to the remote name and the low 16 bits
    /// of the port. Never throws: a failure is logged at level 1 and gives false. The buffer is
    /// kept, so a second call sends the same bytes again. Nothing written at all is a failure.
    virtual bool transmit();

    /// Whether a broadcast destination may be sent to (default true). With false, transmit
    /// refuses a multicast destination and 255.255.255.255 itself and never sets SO_BROADCAST,
    /// so the system refuses any other broadcast address; both fail with EACCES.
    void setBroadcast(bool bAllowed) { m_bBroadcast = bAllowed; }
    /// The errno of the last transmit that failed on the socket or by a refused destination,
    /// 0 after a transmit that sent or that failed before (an unresolvable destination).
    int getTransmitError() const { return m_nTransmitError; }

protected:
    /// Turns a destination text into an IPv4 address in network byte order. A text with a
    /// letter is a host name for the resolver; any other text must be a dotted address (so a
    /// mistyped one is refused instead of becoming the broadcast address). On failure returns
    /// false and puts the reason into sReason. Never throws.
    static bool resolveDestination(const KovaString& sHost, uint32_t& nAddress,
                                   KovaString& sReason);

    /// The destination port; transmit() uses its low 16 bits.
    int m_nPort;
    /// The identify flag given at construction; stored only.
    bool m_bIdentify;

private:
    KovaUDPSocketConnection();
    KovaUDPSocketConnection(const KovaUDPSocketConnection&);
    KovaUDPSocketConnection& operator=(const KovaUDPSocketConnection&);

    bool m_bBroadcast = true;
    int m_nTransmitError = 0;
};

} // namespace KovaNet
