/*
 * Implements the pipe and socket content connections along the same lines: transfer appends to
 * m_sBytes, establishImpl reports success without connecting, and disconnect frees the int that
 * holds the descriptor number.
 */
#include "notify/ContentConnection.hpp"

#include <typeinfo>

namespace KovaNet {
namespace detail {

namespace {

// Takes the whole buffer at once and reports no error, so a writer never sees a partial write. A
// zero or negative bufLen appends nothing and returns 0.
long collect(std::string& sBytes, const char* buf, long bufLen, long* error) {
    if (error) {
        *error = 0;
    }
    if (bufLen > 0) {
        sBytes.append(buf, static_cast<std::size_t>(bufLen));
    }
    return bufLen > 0 ? bufLen : 0;
}

} // namespace

PipeContentConnection::PipeContentConnection(const KovaString& sPipeName, int nDescriptor)
    : KovaPipeConnection(sPipeName) {
    if (nDescriptor >= 0) {
        m_pipeHandle = new int(nDescriptor);
    }
}

PipeContentConnection::~PipeContentConnection() {
    // Runs before the base destructor, which then finds a null handle instead of the notifier's
    // descriptor.
    PipeContentConnection::disconnect();
}

void PipeContentConnection::disconnect() {
    // The descriptor is the notifier's: forgotten, never closed here.
    delete static_cast<int*>(m_pipeHandle);
    // Nulled so that a second disconnect, such as the destructor's, deletes nothing twice.
    m_pipeHandle = nullptr;
    cleanup();
}

long PipeContentConnection::transfer(const char* buf, long bufLen, long* error) {
    return collect(m_sBytes, buf, bufLen, error);
}

int PipeContentConnection::establishImpl(KovaString&) {
    return 0; // the content goes to memory; the notifier connects
}

KovaString PipeContentConnection::getClassName() const {
    // Names the base type explicitly; typeid(*this) would give PipeContentConnection.
    return normalizeClassName(typeid(KovaPipeConnection).name());
}

SocketContentConnection::SocketContentConnection(const KovaString& sHost, int nPort,
                                                 int nDescriptor)
    : KovaSocketConnection(sHost, nPort, true, false) {
    if (nDescriptor >= 0) {
        m_pClient = new int(nDescriptor);
    }
}

SocketContentConnection::~SocketContentConnection() {
    SocketContentConnection::disconnect();
}

void SocketContentConnection::disconnect() {
    delete m_pClient;
    m_pClient = nullptr;
    cleanup();
}

long SocketContentConnection::transfer(const char* buf, long bufLen, long* error) {
    return collect(m_sBytes, buf, bufLen, error);
}

int SocketContentConnection::establishImpl(KovaString&) {
    return 0;
}

KovaString SocketContentConnection::getClassName() const {
    return normalizeClassName(typeid(KovaSocketConnection).name());
}

} // namespace detail
} // namespace KovaNet
