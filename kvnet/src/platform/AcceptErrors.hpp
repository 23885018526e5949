// The one table of what a failed accept (or, for the datagram servers, a failed receive)
// means at each place that takes clients. Each place has its own history of which errors end
// a wait and which are waited out; the table keeps those differences in one sight.
#pragma once

namespace KovaNet {
namespace detail {

enum class AcceptSite {
    TcpServer,    // KovaServerSocket::waitForClient
    UdpServer,    // KovaUDPServerSocket::waitForClient (a receive)
    PipeServer,   // KovaPipeServer::waitForClient
    SinkStream,   // the callback sink's loop, accepting TCP or pipe clients
    SinkDatagram, // the callback sink's loop, receiving datagrams
};

enum class AcceptAction {
    Again,         // try again at once, nothing logged
    Skip,          // as Again, but counted against the turn's limit (a queued error, no data)
    WaitAgain,     // nothing to take: wait for the socket to be ready again, nothing logged
    LogAndWait,    // logged; wait for readiness again without a pause
    Pause,         // logged; pause (unless woken), then try again
    Evict,         // close a connection to free a descriptor, then as Skip; Pause when none
                   // can go
    End,           // end the wait quietly: an empty result, no message, no code
    EndWithCode,   // end the wait: an empty result, no message, the code set
    Fail,          // end the wait with the error as a failure
    PauseThenFail, // pause (unless woken, which ends the wait quietly), then as Fail
};

AcceptAction acceptAction(AcceptSite eSite, int nError);

// The action's name, for messages of tests and traces.
const char* actionName(AcceptAction eAction);

} // namespace detail
} // namespace KovaNet
