// The connection a proxy's addContent writes to: of the transport's own class (class name,
// dynamic_cast, names and port answer as for that transport), on the connected descriptor
// when there is one (which it never closes: the notifier owns it), but what is written is
// appended to a message's buffer, so that the message goes out in one piece with the framed
// form's length before the content. Reads go to the peer as they would.
#pragma once

#include "KovaPipeConnection.hpp"
#include "KovaSocketConnection.hpp"

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace KovaNet {
namespace detail {

// Base: KovaPipeConnection or KovaSocketConnection.
template <class Base>
class ContentConnection final : public Base {
    static constexpr bool kPipe = std::is_same<Base, KovaPipeConnection>::value;
    static_assert(kPipe || std::is_same<Base, KovaSocketConnection>::value,
                  "a pipe or TCP connection");

public:
    // nDescriptor -1: not connected yet (kept delivery composes before the queue). The rest
    // goes to Base's constructor.
    template <class... Args>
    ContentConnection(int nDescriptor, std::string& sBytes, Args&&... args)
        : Base(std::forward<Args>(args)...), m_sBytes(sBytes) {
        if (nDescriptor >= 0) {
            handle() = new int(nDescriptor);
        }
    }
    ~ContentConnection() override { forget(); }

    using Base::transfer;
    long transfer(const char* buf, long bufLen, long* error) override {
        if (error) {
            *error = 0;
        }
        if (bufLen <= 0) {
            return 0;
        }
        m_sBytes.append(buf, static_cast<std::size_t>(bufLen));
        return bufLen;
    }
    void disconnect() override { forget(); }
    KovaString getClassName() const override {
        return Base::normalizeClassName(typeid(Base).name());
    }

protected:
    // The content goes to memory; the notifier connects.
    int establishImpl(KovaString&) override { return 0; }

private:
    // The base's descriptor slot.
    auto& handle() {
        if constexpr (kPipe) {
            return this->m_pipeHandle;
        } else {
            return this->m_pClient;
        }
    }
    // The descriptor is the notifier's: forgotten, never closed here.
    void forget() {
        delete static_cast<int*>(handle());
        handle() = nullptr;
        this->cleanup();
    }

    std::string& m_sBytes;
};

using PipeContentConnection = ContentConnection<KovaPipeConnection>;
using SocketContentConnection = ContentConnection<KovaSocketConnection>;

} // namespace detail
} // namespace KovaNet
