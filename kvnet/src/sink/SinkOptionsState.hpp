// What KovaSinkOptions holds; read by the sink when it is constructed. Apart from the public
// class, so that the sink's units depend on the values and not on the class that sets them.
#pragma once

#include "KovaString.hpp"

#include <cstddef>
#include <sys/types.h>
#include <vector>

namespace KovaNet {

class KovaSinkOptions;

namespace detail {

using KovaSupport::KovaString;

struct SinkOptionsState {
    KovaString sTransport;
    bool bHasPipeName = false;
    KovaString sPipeName;
    bool bHasPort = false;
    int nPort = -1;
    KovaString sBindAddress;
    KovaString sAdvertisedHost;

    bool bHasReceiveTimeout = false;
    int nReceiveTimeoutMs = 0;
    bool bHasSettleTime = false;
    int nSettleMs = 0;
    bool bHasMaxMessageSize = false;
    std::size_t nMaxMessageSize = 0;
    bool bHasMaxIncomplete = false;
    std::size_t nMaxIncomplete = 0;
    std::size_t nMaxIncompletePerPeer = 0;
    bool bHasMaxHeldBytes = false;
    std::size_t nMaxHeldBytes = 0;
    bool bHasIdleLimit = false;
    int nIdleMs = 0;
    bool bHasMaxUnsentAnswers = false;
    std::size_t nMaxUnsentAnswers = 0;
    bool bHasMaxSenders = false;
    std::size_t nMaxSenders = 0;
    bool bHasPermittedPeers = false;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
};

// The values options holds (defined with KovaSinkOptions).
const SinkOptionsState& optionsState(const KovaSinkOptions& options);

} // namespace detail
} // namespace KovaNet
