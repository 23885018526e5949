// One notification as it goes on the wire, built in place: the content is written once, after
// room for the longest head, and the head of whichever form it goes in is written into that
// room. Changing the form (kept to plain, for a sink that stopped answering) rewrites the head
// only.
#pragma once

#include "wire/NotificationFrame.hpp"

#include "KovaString.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace KovaNet {

using KovaSupport::KovaString;
class KovaConnection;

namespace detail {

class Message {
public:
    static constexpr size_t kRoom = frame::kHeadSize + frame::kKeptFieldsSize;

    Message() : m_sBytes(kRoom, '\0') {}
    // Empty again for the next notification, keeping the buffer's room for its content.
    void reset() {
        m_sBytes.resize(kRoom);
        m_nStart = 0;
    }
    // The buffer that the content is appended to (the room stays in front of it).
    std::string& buffer() { return m_sBytes; }
    size_t contentSize() const { return m_sBytes.size() - kRoom; }
    const char* content() const { return m_sBytes.data() + kRoom; }

    // The plain form: the handle as a typed long (the low 32 bits, then four zero bytes).
    void setPlainHead(uint32_t nHandle) {
        m_nStart = kRoom - frame::kHeadSize;
        uint8_t* p = head();
        frame::putU32(p, nHandle);
        frame::putU32(p + 4, 0);
    }
    // A framed form (kFormFramed, or kFormKept with its fields zero until setKeptFields); the
    // content must be at most kMaxFramedContent.
    void setFramedHead(uint32_t nHandle, uint32_t nForm) {
        m_nStart = nForm == frame::kFormKept ? 0 : kRoom - frame::kHeadSize;
        frame::encodeHead(head(), nHandle, nForm, static_cast<uint32_t>(contentSize()));
    }
    // The kept form's sender id and sequence, after setFramedHead(.., kFormKept).
    void setKeptFields(uint64_t nSenderId, uint32_t nSequence) {
        frame::putU64(head() + frame::kHeadSize, nSenderId);
        frame::putU32(head() + frame::kHeadSize + 8, nSequence);
    }

    // The message: head and content.
    const char* data() const { return m_sBytes.data() + m_nStart; }
    size_t size() const { return m_sBytes.size() - m_nStart; }

    // The plain head and the content so far have gone out: data() and size() are from now on
    // what is appended later, which follows them (contentSize() counts only that).
    void sentSoFar() {
        m_sBytes.resize(kRoom);
        m_nStart = kRoom;
    }

private:
    uint8_t* head() { return reinterpret_cast<uint8_t*>(&m_sBytes[m_nStart]); }

    std::string m_sBytes;
    size_t m_nStart = 0;
};

// Where a pipe or TCP notification goes: the callback address's parts.
struct Target {
    enum Kind { Pipe, Tcp };
    Kind eKind = Pipe;
    KovaString sPipeName;
    KovaString sHost;
    int nPort = 0;
};

// One notification, ready to send.
struct Notice {
    KovaString sAddress;
    Target target;
    uint32_t nHandle = 0;
    // The notification's id, named in reports.
    long nNotificationId = 0;
    // What addContent wrote; or, while compose is set, what it will write once the
    // connection is established (on a connection of the transport's class, given).
    Message message;
    std::function<void(KovaConnection&)> compose;
};

} // namespace detail
} // namespace KovaNet
