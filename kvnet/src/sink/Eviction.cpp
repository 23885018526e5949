// Eviction: what each peer holds (its incomplete connections, oldest first, and the bytes of
// their messages), and who gives way at a cap: the oldest of the peer over its share, so that
// one peer's flood evicts only its own connections.
#include "sink/LoopState.hpp"

#include <algorithm>

namespace KovaNet {
namespace detail {
namespace loop {

namespace {

bool evictable(const Connection& c) {
    return c.nReady == 0 && (c.phase() != Phase::Finished || c.bLinger);
}

// A peer that holds nothing any more is forgotten, so the table stays as small as the peers
// now; its entry is kept for the next one.
void forgetIfEmpty(LoopState& s, LoopState::PeerTable::iterator itPeer) {
    if (itPeer->second.nBytes == 0 && itPeer->second.connections.empty()) {
        spare(s.sparePeers, s.peers.extract(itPeer));
    }
}

LoopState::PeerTable::iterator peerOf(LoopState& s, uint64_t nPeer) {
    auto itPeer = s.peers.find(nPeer);
    if (itPeer != s.peers.end()) {
        return itPeer;
    }
    if (s.sparePeers.empty()) {
        return s.peers.emplace(nPeer, Peer()).first;
    }
    LoopState::PeerTable::node_type node = std::move(s.sparePeers.back());
    s.sparePeers.pop_back();
    node.key() = nPeer;
    node.mapped().nBytes = 0;
    return s.peers.insert(std::move(node)).position;
}

} // namespace

void setHeld(LoopState& s, Connection& c, std::size_t nBytes) {
    if (nBytes == c.nHeld) {
        return;
    }
    auto itPeer = peerOf(s, c.nPeer);
    Peer& peer = itPeer->second;
    s.nHeldBytes = s.nHeldBytes - c.nHeld + nBytes;
    peer.nBytes = peer.nBytes - c.nHeld + nBytes;
    c.nHeld = nBytes;
    forgetIfEmpty(s, itPeer);
}

void joinPeer(LoopState& s, Connection& c) {
    Peer& peer = peerOf(s, c.nPeer)->second;
    if (s.spareIds.empty()) {
        peer.connections.push_back(c.nId);
    } else {
        peer.connections.splice(peer.connections.end(), s.spareIds, s.spareIds.begin());
        peer.connections.back() = c.nId;
    }
    c.peerPosition = std::prev(peer.connections.end());
    c.bIncomplete = true;
    ++s.nIncomplete;
}

void leavePeer(LoopState& s, Connection& c) {
    if (!c.bIncomplete) {
        return;
    }
    c.bIncomplete = false;
    --s.nIncomplete;
    auto itPeer = s.peers.find(c.nPeer);
    if (itPeer != s.peers.end()) {
        if (s.spareIds.size() < kSpareCells) {
            s.spareIds.splice(s.spareIds.end(), itPeer->second.connections, c.peerPosition);
        } else {
            itPeer->second.connections.erase(c.peerPosition);
        }
        forgetIfEmpty(s, itPeer);
    }
}

void touchPeer(LoopState& s, Connection& c) {
    auto itPeer = s.peers.find(c.nPeer);
    if (c.bIncomplete && itPeer != s.peers.end()) {
        auto& order = itPeer->second.connections;
        order.splice(order.end(), order, c.peerPosition);
    }
}

bool evictOldest(LoopState& s, uint64_t nPeer, bool bBytes) {
    auto itPeer = s.peers.find(nPeer);
    if (itPeer == s.peers.end()) {
        return false;
    }
    for (uint64_t nId : itPeer->second.connections) {
        Connection* p = s.find(nId);
        if (p && evictable(*p) && (!bBytes || p->nHeld > 0)) {
            if (!p->bLinger) {
                drop(s, p, nullptr, KovaSinkDropReason::Evicted);
            } // else its message was dispatched already: closed sooner, nothing lost
            closeConnection(s, *p);
            return true;
        }
    }
    return false;
}

bool evictFromLargest(LoopState& s, bool bBytes) {
    std::vector<std::pair<std::size_t, uint64_t>> order;
    order.reserve(s.peers.size());
    for (const auto& peer : s.peers) {
        order.push_back({bBytes ? peer.second.nBytes : peer.second.connections.size(), peer.first});
    }
    std::sort(order.rbegin(), order.rend());
    for (const auto& entry : order) {
        if (evictOldest(s, entry.second, bBytes)) {
            return true;
        }
    }
    return false;
}

void evictOverHeld(LoopState& s) {
    while (s.nHeldBytes + s.nQueuedBytes > s.lim.nMaxHeld && evictFromLargest(s, true)) {
    }
}

} // namespace loop
} // namespace detail
} // namespace KovaNet
