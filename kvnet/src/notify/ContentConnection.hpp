// The connection a proxy's addContent writes to: of the transport's own class (class name,
// dynamic_cast, names and port answer as for that transport), on the connected descriptor
// when there is one (which it never closes: the notifier owns it), but what is written is
// appended to a message's buffer, so that the message goes out in one piece with the framed
// form's length before the content. Reads go to the peer as they would.
#pragma once

#include "KovaPipeConnection.hpp"
#include "KovaSocketConnection.hpp"

#include "platform/Socket.hpp"
#include "wire/TypedValue.hpp"

#include <cstdint>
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
        : Base(std::forward<Args>(args)...), m_pBytes(&sBytes) {
        attach(nDescriptor);
    }
    ~ContentConnection() override { forget(); }

    // A proxy's connection is used again for its next notification: on another descriptor,
    // into another buffer, as if it were new. bNonBlocking: the descriptor does not block,
    // and is made to block before the first read of addContent.
    void reuse(int nDescriptor, std::string& sBytes, bool bNonBlocking) {
        forget();
        m_pBytes = &sBytes;
        this->m_sServiceName.clear();
        this->m_sServerName.clear();
        this->m_sPortName.clear();
        this->m_bLocalAccess = false;
        attach(nDescriptor);
        // Named here, in the library's own use, not in what the class's users instantiate.
        m_pfnSetNonBlocking = bNonBlocking ? &setNonBlocking : nullptr;
    }
    // Done with the descriptor and the buffer until the next reuse, which clears the rest.
    void doneComposing() { forget(); }

    using Base::transfer;
    // The typed values as the base writes them (its establishment does nothing here), without
    // the way through establish and put.
    void transfer(long nValue) override {
        char wire[typed::kLongSize];
        typed::encodeLong(wire, nValue);
        m_pBytes->append(wire, sizeof wire);
    }
    void transfer(int nValue) override {
        char wire[typed::kIntSize];
        typed::encodeInt(wire, nValue);
        m_pBytes->append(wire, sizeof wire);
    }
    void transfer(short nValue) override {
        char wire[typed::kShortSize];
        typed::encodeShort(wire, nValue);
        m_pBytes->append(wire, sizeof wire);
    }
    long transfer(const char* buf, long bufLen, long* error) override {
        if (error) {
            *error = 0;
        }
        if (bufLen <= 0) {
            return 0;
        }
        m_pBytes->append(buf, static_cast<std::size_t>(bufLen));
        return bufLen;
    }
    // The typed writes all end here: straight to the buffer, without the error code that a
    // write to memory never sets. A negative size fails as on every connection.
    void put(void* pBuffer, int nSize) override {
        if (nSize < 0) {
            Base::put(pBuffer, nSize);
            return;
        }
        m_pBytes->append(static_cast<const char*>(pBuffer), static_cast<std::size_t>(nSize));
    }
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override {
        blockForReads();
        return Base::receive(bufPtr, toRead, error, bWaitForAll);
    }
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override {
        blockForReads();
        return Base::peekBytes(pBuffer, nSize, nErrorCode);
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
    void attach(int nDescriptor) {
        if (nDescriptor >= 0) {
            // The base's cell is this connection's own: nothing to allocate.
            m_nCell = nDescriptor;
            handle() = &m_nCell;
        }
    }
    // The descriptor is the notifier's: forgotten, never closed here.
    void forget() {
        handle() = nullptr;
        m_pfnSetNonBlocking = nullptr;
        this->cleanup();
    }
    // A read of addContent waits for the peer, as on a connection of the transport's own;
    // the notifier's own sends and receives never block whatever the mode.
    void blockForReads() {
        if (m_pfnSetNonBlocking && handle()) {
            m_pfnSetNonBlocking(m_nCell, false);
            m_pfnSetNonBlocking = nullptr;
        }
    }

    std::string* m_pBytes;
    int m_nCell = -1;
    // Set while the descriptor does not block: makes it block.
    int (*m_pfnSetNonBlocking)(int, bool) = nullptr;
};

using PipeContentConnection = ContentConnection<KovaPipeConnection>;
using SocketContentConnection = ContentConnection<KovaSocketConnection>;

} // namespace detail
} // namespace KovaNet
