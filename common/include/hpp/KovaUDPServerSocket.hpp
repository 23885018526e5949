// The receiving side of UDP: each wait receives one datagram and hands it back as a buffer
// connection holding its bytes. The socket is opened on the first wait and again on the first
// wait after each close; close from another thread ends a blocked wait.
#pragma once

#include "KovaServerSocket.hpp"

#include <cstdint>

namespace KovaNet {

/// The receiving side of UDP: each wait receives one datagram and hands it back as a
/// KovaBufferConnection holding its bytes, owned by the caller. Owns its socket.
class KVNET_API KovaUDPServerSocket : public KovaServerSocket {
public:
    /// nBufferSize is the most bytes of one datagram that a wait keeps. No socket is made here.
    KovaUDPServerSocket(int nPort, const KovaString& sBindAddress, unsigned int nBufferSize);
    /// Closes.
    ~KovaUDPServerSocket() override;

    /// Closes the socket; every wait in progress then returns an empty result. Never throws.
    void close() override;

protected:
    /// Receives one datagram: a buffer connection with its bytes; empty with a message when the
    /// set-up failed; empty without one when closed or when the receive ended the wait.
    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;
    /// Opens and binds the socket unless it is open.
    /// @throws KovaSupport::KovaException on failure.
    void init() override;

    /// The most bytes of one datagram that a wait keeps.
    uint32_t m_nBufferSize;

private:
    KovaUDPServerSocket();
    KovaUDPServerSocket(const KovaUDPServerSocket&);
    KovaUDPServerSocket& operator=(const KovaUDPServerSocket&);

    // One receive buffer for the server's life, taken by one wait at a time; owned.
    struct Receiver;
    Receiver* m_pReceiver;
};

} // namespace KovaNet
