// Inline accessors of KovaConnection.
#pragma once

namespace KovaNet {

// Runs before every typed operation, so it is inline; establishImpl returns at once when the
// transport is connected.
inline void KovaConnection::establish() {
    KovaString sExceptionMessage;
    int rc = establishImpl(sExceptionMessage);
    if (rc != 0 || !sExceptionMessage.empty()) {
        raiseEstablishFailure(sExceptionMessage, rc);
    }
}

inline const KovaString& KovaConnection::getRemoteName() const {
    return m_sRemoteName;
}

inline const KovaString& KovaConnection::getServiceName() const {
    return m_sServiceName;
}

inline void KovaConnection::setServiceName(const KovaString& sServiceName) {
    m_sServiceName = sServiceName;
}

inline KovaString KovaConnection::getServerName() {
    return m_sServerName;
}

inline KovaString KovaConnection::getPortName() {
    return m_sPortName;
}

inline bool KovaConnection::getLocalAccess() const {
    return m_bLocalAccess;
}

inline void KovaConnection::setLocalAccess(bool bLocalAccess) {
    m_bLocalAccess = bLocalAccess;
}

inline unsigned int KovaConnection::getAccessRights() const {
    return 1;
}

} // namespace KovaNet
