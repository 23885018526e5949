#include "KovaSSLSocketConnection.hpp"

#include "platform/Socket.hpp"

#include <cerrno>

namespace KovaNet {

namespace {

// The wrapper works on its own duplicate of the wrapped connection's socket: each object then
// closes exactly the descriptor it owns, once, and neither can use a number the other closed.
int duplicateSocket(const KovaSmartPointer<KovaSocketConnection>& client) {
    int* pSocket = client ? static_cast<int*>(client->getSocket()) : nullptr;
    if (!pSocket) {
        return -1;
    }
    detail::Descriptor copy;
    detail::duplicate(*pSocket, copy);
    // The wrapper's cell owns the copy (or holds -1 when none could be made).
    return copy.release();
}

KovaString remoteNameOf(const KovaSmartPointer<KovaSocketConnection>& client) {
    return client ? client->getRemoteName() : KovaString();
}

} // namespace

KovaSSLSocketConnection::KovaSSLSocketConnection(int client, const KovaString& sRemoteName,
                                                 KovaServerSocket* pServer, bool bClientConnection)
    : KovaSocketConnection(client, sRemoteName, pServer, bClientConnection), m_pSSLImpl(nullptr) {}

KovaSSLSocketConnection::KovaSSLSocketConnection(const KovaString& sRemoteName, int nPort,
                                                 bool bRaw)
    : KovaSocketConnection(sRemoteName, nPort, bRaw, false), m_pSSLImpl(nullptr) {}

KovaSSLSocketConnection::KovaSSLSocketConnection(KovaSmartPointer<KovaSocketConnection> client,
                                                 void*)
    : KovaSocketConnection(duplicateSocket(client), remoteNameOf(client), nullptr, true),
      m_client(client), m_pSSLImpl(nullptr) {
    if (*m_pClient == -1) {
        // Nothing to wrap (no socket, or no descriptor left for the duplicate).
        delete m_pClient;
        m_pClient = nullptr;
    }
    setRaw(true);
    KovaString sMessage;
    establishImpl(sMessage);
}

KovaSSLSocketConnection::~KovaSSLSocketConnection() {
    KovaSSLSocketConnection::disconnect();
}

void KovaSSLSocketConnection::disconnect() {
    m_pSSLImpl = nullptr;
    KovaSocketConnection::disconnect();
}

int KovaSSLSocketConnection::establishImpl(KovaString&) {
    if (!m_bConnected) {
        m_bConnected = true;
        initialize();
    }
    return 0;
}

long KovaSSLSocketConnection::transfer(const char*, long, long* error) {
    *error = ENOTCONN;
    return -1;
}

long KovaSSLSocketConnection::receive(char*, long, long* error, bool) {
    *error = ENOTCONN;
    return -1;
}

bool KovaSSLSocketConnection::peekBytes(void*, int& nSize, int& nErrorCode) {
    nErrorCode = ENOTCONN;
    nSize = 0;
    return false;
}

} // namespace KovaNet
