// Intake: accepting connections (who the peer is, whether it may notify, the caps on
// incomplete connections) and taking datagrams.
#include "sink/LoopState.hpp"

#include "platform/AcceptErrors.hpp"
#include "platform/Io.hpp"
#include "platform/Socket.hpp"

#include "KovaLogging.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {
namespace loop {

using KovaSupport::endrecord;

namespace {

bool permitted(const LoopState& s, int nFd, const ucred& cred) {
    SinkPermissions allowed = s.shared.permissions();
    if (std::find(allowed.users.begin(), allowed.users.end(), cred.uid) != allowed.users.end() ||
        std::find(allowed.groups.begin(), allowed.groups.end(), cred.gid) != allowed.groups.end()) {
        return true;
    }
    if (allowed.groups.empty()) {
        return false;
    }
    std::vector<gid_t> groups;
    if (peerGroups(nFd, groups) != 0) {
        return false;
    }
    for (gid_t g : groups) {
        if (std::find(allowed.groups.begin(), allowed.groups.end(), g) != allowed.groups.end()) {
            return true;
        }
    }
    return false;
}

// Who the peer of a new connection is: the user for a pipe (and whether it may notify), the
// source address for TCP.
void identify(LoopState& s, Connection& c, const sockaddr_storage& address) {
    if (s.endpoint.eTransport == SinkTransport::Pipe) {
        ucred cred{};
        if (peerCredentials(c.fd.get(), cred) == 0) {
            c.nUid = static_cast<long>(cred.uid);
            c.nPid = static_cast<long>(cred.pid);
            c.bRefused = s.shared.restricted() && !permitted(s, c.fd.get(), cred);
        } else {
            c.bRefused = s.shared.restricted();
        }
        c.nPeer = static_cast<uint64_t>(c.nUid) & 0xffffffffu;
    } else {
        const sockaddr_in& peer = reinterpret_cast<const sockaddr_in&>(address);
        c.nPeerAddress = ntohl(peer.sin_addr.s_addr);
        c.nPeerPort = ntohs(peer.sin_port);
        c.nPeer = c.nPeerAddress;
    }
}

// Returns how many connections it accepted.
int acceptUpTo(LoopState& s, int nLimit) {
    int nTaken = 0;
    for (int nTries = 0; nTries < nLimit; ++nTries) {
        sockaddr_storage address{};
        socklen_t nLength = sizeof address;
        Descriptor client;
        if (int nError = acceptConnection(s.endpoint.nListener, client,
                                          reinterpret_cast<sockaddr*>(&address), &nLength, true)) {
            AcceptAction eAction = acceptAction(AcceptSite::SinkStream, nError);
            if (eAction == AcceptAction::WaitAgain) {
                return nTaken;
            }
            if (eAction == AcceptAction::Again || eAction == AcceptAction::Skip) {
                continue;
            }
            if (eAction == AcceptAction::Evict && evictFromLargest(s, false)) {
                continue;
            }
            if (s.endpoint.eTransport == SinkTransport::Tcp) {
                KOVA_LOG(1) << "KovaServerSocket::waitForClient: socket connection error. "
                            << nError << endrecord;
            } else {
                KOVA_LOG(1) << "KovaLibraryCallbackSink::run: exception=" << nError
                            << " while waiting: KovaPipeServer::waitForClient: connection "
                               "error. "
                            << endrecord;
            }
            // A shortage with nothing to free: the listener rests instead of spinning.
            if (eAction == AcceptAction::Pause || eAction == AcceptAction::Evict) {
                restListener(s);
            }
            return nTaken;
        }
        ++nTaken;
        Connection& c = addConnection(s, s.nNextId++);
        c.fd = std::move(client);
        c.stream = SocketStream(c.fd.get());
        c.nMessageStart = c.nLastByte = s.nNow;
        identify(s, c, address);
        joinPeer(s, c);
        ++s.pending.nAccepted;
        ++s.pending.nOpen;
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: received data : " << s.endpoint.sAddress
                    << endrecord;
        // Over a cap, the oldest of this peer (or of the peer with the most) gives way; the new
        // connection itself when nothing older may go.
        if (s.peers[c.nPeer].connections.size() > s.lim.nMaxPerPeer) {
            evictOldest(s, c.nPeer, false);
        }
        bool bFull = false;
        if (s.nIncomplete > s.lim.nMaxIncomplete && !evictFromLargest(s, false)) {
            // Everything else is being dispatched; come back once something closes.
            bFull = true;
        }
        // What a notifier sends at once is usually there already.
        readFrom(s, c);
        if (!c.bClosed && c.phase() != Phase::Finished && c.nEvents == 0) {
            if (c.nReady > 0) {
                s.unwatched.push_back(c.nId);
            } else {
                watch(s, c, EPOLLIN);
            }
        }
        if (bFull) {
            restListener(s);
            return nTaken;
        }
    }
    return nTaken;
}

void takeDatagram(LoopState& s, const char* pData, std::size_t nSize, const sockaddr_in& sender) {
    Ready r;
    r.nPeerAddress = ntohl(sender.sin_addr.s_addr);
    r.nPeerPort = ntohs(sender.sin_port);
    ++s.pending.nDatagrams;
    s.pending.nBytes += nSize;
    r.bytes.assign(pData, nSize);
    r.nPosition = frame::kHeadSize;
    KOVA_LOG(9) << "KovaLibraryCallbackSink::run: received data : " << s.endpoint.sAddress
                << endrecord;
    if (nSize < frame::kHeadSize) {
        r.nPosition = 0;
        drop(s, nullptr, &r, KovaSinkDropReason::Malformed,
             nSize == 0 ? "empty datagram" : "shorter than a handle");
        return;
    }
    // Over UDP the second word is ignored: a datagram is one plain message.
    r.bHasHandle = true;
    r.nHandle = frame::getU32(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    if (nSize > s.lim.nMaxMessage) {
        drop(s, nullptr, &r, KovaSinkDropReason::OverSize);
        return;
    }
    s.ready.push_back(std::move(r));
}

} // namespace

void acceptConnections(LoopState& s) {
    bool bOne = s.nSingleTurns > 0 && s.nSingleTurns % kDrainEveryTurns != 0;
    int nTaken = acceptUpTo(s, bOne ? 1 : kAcceptsPerTurn);
    s.nSingleTurns = nTaken == 1 ? s.nSingleTurns + 1 : 0;
}

// Takes what datagrams are queued, several per call: with one notifier that is one call per
// datagram besides the wait, with many a call for a batch.
void receiveDatagrams(LoopState& s) {
    const std::size_t nBatch = s.datagramBuffers.size() / kReadChunk;
    for (int nTaken = 0; nTaken < kDatagramsPerTurn;) {
        mmsghdr messages[kDatagramBatch];
        iovec vectors[kDatagramBatch];
        sockaddr_in senders[kDatagramBatch];
        for (std::size_t i = 0; i < nBatch; ++i) {
            vectors[i].iov_base = s.datagramBuffers.data() + i * kReadChunk;
            vectors[i].iov_len = kReadChunk;
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        IoResult received = detail::receiveDatagrams(s.endpoint.nListener, messages,
                                                     static_cast<unsigned int>(nBatch));
        if (received.nError != 0) {
            switch (acceptAction(AcceptSite::SinkDatagram, received.nError)) {
            case AcceptAction::Again:
                continue;
            case AcceptAction::WaitAgain:
                return;
            case AcceptAction::Pause:
                KOVA_LOG(1) << "KovaUDPServerSocket::receive: UDP server: failed to recvfrom "
                               "(error:"
                            << received.nError << ")" << endrecord;
                restListener(s);
                return;
            default:
                // A queued error of an earlier send (ICMP), nothing to receive.
                ++nTaken;
                continue;
            }
        }
        const int n = static_cast<int>(received.nBytes);
        for (int i = 0; i < n; ++i) {
            takeDatagram(s, static_cast<const char*>(vectors[i].iov_base), messages[i].msg_len,
                         senders[i]);
        }
        nTaken += n;
        if (n == 0 || static_cast<std::size_t>(n) < nBatch) {
            return; // what was queued; the next wait tells of more
        }
    }
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
