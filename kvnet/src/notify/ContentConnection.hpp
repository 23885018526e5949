// The connection a proxy's addContent writes to: of the transport's own class (class name,
// dynamic_cast, names and port answer as for that transport), on the connected descriptor
// when there is one (which it never closes: the notifier owns it), but what is written is
// collected in memory, so that the message goes out in one piece with the framed form's
// length before the content. Reads go to the peer as they would.
#pragma once

#include "KovaPipeConnection.hpp"
#include "KovaSocketConnection.hpp"

#include <string>

namespace KovaNet {
namespace detail {

class PipeContentConnection : public KovaPipeConnection {
public:
    // nDescriptor -1: not connected yet (kept delivery composes before the queue).
    PipeContentConnection(const KovaString& sPipeName, int nDescriptor);
    ~PipeContentConnection() override;
    using KovaPipeConnection::transfer;
    long transfer(const char* buf, long bufLen, long* error) override;
    void disconnect() override;
    KovaString getClassName() const override;
    std::string& bytes() { return m_sBytes; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

private:
    std::string m_sBytes;
};

class SocketContentConnection : public KovaSocketConnection {
public:
    SocketContentConnection(const KovaString& sHost, int nPort, int nDescriptor);
    ~SocketContentConnection() override;
    using KovaSocketConnection::transfer;
    long transfer(const char* buf, long bufLen, long* error) override;
    void disconnect() override;
    KovaString getClassName() const override;
    std::string& bytes() { return m_sBytes; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override;

private:
    std::string m_sBytes;
};

} // namespace detail
} // namespace KovaNet
