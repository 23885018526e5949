#include "KovaSinkOptions.hpp"

#include "sink/SinkOptionsState.hpp"

namespace KovaNet {

struct KovaSinkOptions::State : detail::SinkOptionsState {};

KovaSinkOptions::KovaSinkOptions() : m_pState(new State) {}

KovaSinkOptions::KovaSinkOptions(const KovaSinkOptions& other)
    : m_pState(new State(*other.m_pState)) {}

KovaSinkOptions& KovaSinkOptions::operator=(const KovaSinkOptions& other) {
    if (this != &other) {
        *m_pState = *other.m_pState;
    }
    return *this;
}

KovaSinkOptions::~KovaSinkOptions() = default;

KovaSinkOptions& KovaSinkOptions::setTransport(const KovaString& sTransport) {
    m_pState->sTransport = sTransport;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setPipeName(const KovaString& sPipeName) {
    m_pState->bHasPipeName = true;
    m_pState->sPipeName = sPipeName;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setPort(int nPort) {
    m_pState->bHasPort = true;
    m_pState->nPort = nPort;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setBindAddress(const KovaString& sAddress) {
    m_pState->sBindAddress = sAddress;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setAdvertisedHost(const KovaString& sHost) {
    m_pState->sAdvertisedHost = sHost;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setReceiveTimeout(int nMilliseconds) {
    m_pState->bHasReceiveTimeout = true;
    m_pState->nReceiveTimeoutMs = nMilliseconds;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setSettleTime(int nMilliseconds) {
    m_pState->bHasSettleTime = true;
    m_pState->nSettleMs = nMilliseconds;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setMaxMessageSize(std::size_t nBytes) {
    m_pState->bHasMaxMessageSize = true;
    m_pState->nMaxMessageSize = nBytes;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setMaxIncompleteConnections(std::size_t nTotal,
                                                              std::size_t nPerPeer) {
    m_pState->bHasMaxIncomplete = true;
    m_pState->nMaxIncomplete = nTotal;
    m_pState->nMaxIncompletePerPeer = nPerPeer;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setMaxHeldBytes(std::size_t nBytes) {
    m_pState->bHasMaxHeldBytes = true;
    m_pState->nMaxHeldBytes = nBytes;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setIdleLimit(int nMilliseconds) {
    m_pState->bHasIdleLimit = true;
    m_pState->nIdleMs = nMilliseconds;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setMaxUnsentAnswers(std::size_t nAnswers) {
    m_pState->bHasMaxUnsentAnswers = true;
    m_pState->nMaxUnsentAnswers = nAnswers;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setMaxSenders(std::size_t nSenders) {
    m_pState->bHasMaxSenders = true;
    m_pState->nMaxSenders = nSenders;
    return *this;
}

KovaSinkOptions& KovaSinkOptions::setPermittedPeers(const std::vector<uid_t>& users,
                                                    const std::vector<gid_t>& groups) {
    m_pState->bHasPermittedPeers = true;
    m_pState->users = users;
    m_pState->groups = groups;
    return *this;
}

KovaString KovaSinkOptions::getTransport() const {
    return m_pState->sTransport;
}

KovaString KovaSinkOptions::getPipeName() const {
    return m_pState->sPipeName;
}

int KovaSinkOptions::getPort() const {
    return m_pState->bHasPort ? m_pState->nPort : -1;
}

KovaString KovaSinkOptions::getBindAddress() const {
    return m_pState->sBindAddress;
}

KovaString KovaSinkOptions::getAdvertisedHost() const {
    return m_pState->sAdvertisedHost;
}

const KovaSinkOptions::State& KovaSinkOptions::state() const {
    return *m_pState;
}

namespace detail {

const SinkOptionsState& optionsState(const KovaSinkOptions& options) {
    return options.state();
}

} // namespace detail
} // namespace KovaNet
