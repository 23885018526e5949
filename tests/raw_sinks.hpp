// Sinks written with bare sockets for the notifier's tests: one that reads notifications the
// way a sink without answers does, and one that reads and answers the framed form. Each runs
// its loop on a thread of its own (or, with run(), in a child process) and records what it
// delivered.
#pragma once

#include "TestSupport.hpp"

#include "wire/NotificationFrame.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace rawsink {

namespace frame = KovaNet::detail::frame;

constexpr int kWaitMs = 10000;

// One notification as the sink took it.
struct Delivery {
    uint32_t nHandle = 0;
    uint32_t nForm = 0;
    uint64_t nSenderId = 0;
    uint32_t nSequence = 0;
    std::string sContent;
    int nConnection = 0; // counts from 1 in the order of accept
};

// A listening socket on a pipe name (in the current KVNET_PIPE_DIR) or on 127.0.0.1, on port
// nPort (0: one the system chooses). A sink that takes over a pipe name or port replaces
// what was there.
class Listener {
public:
    Listener(const std::string& sTransport, const std::string& sPipeDir, const std::string& sName,
             int nPort = 0) {
        if (sTransport == "pipe") {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::string sPath = sPipeDir + sName;
            sPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
            ::unlink(sPath.c_str());
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                throw std::runtime_error("bind failed");
            }
            m_sAddress = "pipe:" + sName;
        } else {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int nOn = 1;
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(nPort));
            socklen_t nLen = sizeof addr;
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
                throw std::runtime_error("bind failed");
            }
            m_nPort = ntohs(addr.sin_port);
            m_sAddress = "socket:127.0.0.1:" + std::to_string(m_nPort);
        }
        if (::listen(m_fd, 64) != 0) {
            throw std::runtime_error("listen failed");
        }
    }
    ~Listener() { ::close(m_fd); }
    int fd() const { return m_fd; }
    const std::string& address() const { return m_sAddress; }
    int port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
    std::string m_sAddress;
};

// The sink's loop over the listener and its connections, until stop().
class SinkBase {
public:
    explicit SinkBase(std::unique_ptr<Listener> listener) : m_listener(std::move(listener)) {
        if (::pipe2(m_wake, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    virtual ~SinkBase() {
        stop();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    const std::string& address() const { return m_listener->address(); }

    void start() {
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        if (m_thread.joinable()) {
            char c = 0;
            (void)::write(m_wake[1], &c, 1);
            m_thread.join();
        }
    }

    // The loop; returns on stop() or when the wait for anything passes kWaitMs.
    void run() {
        for (;;) {
            std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listener->fd(), POLLIN, 0}};
            for (auto& item : m_connections) {
                fds.push_back({item.first, POLLIN, 0});
            }
            int n = ::poll(fds.data(), fds.size(), kWaitMs);
            if (n <= 0 || fds[0].revents) {
                break;
            }
            if (fds[1].revents) {
                int fd = ::accept4(m_listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_connections[fd] = Connection{++m_nAccepted, std::string()};
                    if (onAccept(fd)) {
                        continue;
                    }
                    dropLocked(fd);
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) {
                    continue;
                }
                int fd = fds[i].fd;
                char buf[65536];
                ssize_t nRead = ::recv(fd, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (nRead > 0) {
                    m_connections[fd].sIn.append(buf, static_cast<size_t>(nRead));
                }
                if (!onData(fd, m_connections[fd], nRead <= 0)) {
                    dropLocked(fd);
                }
            }
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_connections.empty()) {
            dropLocked(m_connections.begin()->first);
        }
    }

    std::vector<Delivery> deliveries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    int accepted() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nAccepted;
    }
    // Connections open now.
    size_t open() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.size();
    }
    // Waits at most nMs until the sink has accepted nAccepted connections and recorded
    // nDeliveries: a notifier may be done while its connections still wait in the backlog.
    bool waitFor(int nAccepted, size_t nDeliveries, int nMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(nMs), [&] {
            return m_nAccepted >= nAccepted && m_deliveries.size() >= nDeliveries;
        });
    }

protected:
    struct Connection {
        int nNumber;
        std::string sIn;
    };
    // False drops the connection. Called with m_mutex held.
    virtual bool onAccept(int) { return true; }
    virtual bool onData(int fd, Connection& connection, bool bEnd) = 0;

    void dropLocked(int fd) {
        ::close(fd);
        m_connections.erase(fd);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;

private:
    std::unique_ptr<Listener> m_listener;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::map<int, Connection> m_connections;
    int m_nAccepted = 0;
};

// A sink without answers: reads the 8-byte handle, uses its first four bytes, lets the callback
// read the content (8 bytes, or everything until the stream ends), closes, never writes; or
// closes each connection as soon as it is accepted.
class PlainSink : public SinkBase {
public:
    enum Reading { ReadsEightBytes, ReadsToTheEnd, ClosesAtOnce };
    PlainSink(std::unique_ptr<Listener> listener, Reading eReading)
        : SinkBase(std::move(listener)), m_eReading(eReading) {}
    // The loop calls this class's hooks: it ends before they go.
    ~PlainSink() override { stop(); }

protected:
    bool onAccept(int) override { return m_eReading != ClosesAtOnce; }
    bool onData(int, Connection& c, bool bEnd) override {
        bool bComplete = m_eReading == ReadsEightBytes ? c.sIn.size() >= 16 : bEnd;
        if (!bComplete) {
            return !bEnd;
        }
        if (c.sIn.size() >= 8) {
            Delivery d;
            d.nHandle = frame::getU32(reinterpret_cast<const uint8_t*>(c.sIn.data()));
            d.nForm =
                frame::formOf(frame::getU32(reinterpret_cast<const uint8_t*>(c.sIn.data() + 4)));
            d.sContent = c.sIn.substr(8, m_eReading == ReadsEightBytes ? 8 : std::string::npos);
            d.nConnection = c.nNumber;
            m_deliveries.push_back(d);
        }
        return false;
    }

private:
    Reading m_eReading;
};

// A sink that answers framed messages per the layout, several per connection, and discards a
// kept message whose sender id and sequence it delivered already.
class FramedSink : public SinkBase {
public:
    explicit FramedSink(std::unique_ptr<Listener> listener) : SinkBase(std::move(listener)) {}
    // The loop calls this class's hooks: it ends before they go.
    ~FramedSink() override { stop(); }

    // The answer for a handle (Delivered when none is set).
    std::map<uint32_t, frame::Status> m_statusByHandle;
    // The message with this number (counted from 1 over all connections) ends its connection
    // without an answer, before or after it is delivered.
    int m_nCloseOnMessage = 0;
    bool m_bCloseAfterDelivering = false;
    // The connection ends after the answer to the message with this number (between
    // messages, as a sink closes an idle connection).
    int m_nCloseAfterAnswer = 0;
    // Answers only so many messages; later ones are read and delivered without an answer.
    int m_nAnswerLimit = -1;
    // Contents refused with this status (the callback refuses those notifications).
    std::map<std::string, frame::Status> m_statusByContent;
    // Called with the number of each message read (in the loop's thread).
    std::function<void(int)> m_onMessage;
    // The instance id that a notifier's greeting is answered with, as the library's sink
    // does; 0 answers it "unknown handle", as a sink of release 2.0.0 does. A greeting is
    // not counted among the messages.
    uint64_t m_nInstanceId = 0;
    // From the message with this number on, its connection gets no more answers (a sink that
    // stays silent); later connections are answered again.
    int m_nSilentFrom = 0;
    // The messages refused by content.
    std::vector<Delivery> refused() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refused;
    }
    // Greetings answered.
    int greetings() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nGreetings;
    }

protected:
    bool onData(int fd, Connection& c, bool bEnd) override {
        for (;;) {
            if (c.sIn.size() < frame::kHeadSize) {
                return !bEnd;
            }
            const uint8_t* p = reinterpret_cast<const uint8_t*>(c.sIn.data());
            uint32_t nWord = frame::getU32(p + 4);
            uint32_t nForm = frame::formOf(nWord);
            Delivery d;
            d.nHandle = frame::getU32(p);
            d.nForm = nForm;
            d.nConnection = c.nNumber;
            size_t nFields = nForm == frame::kFormKept ? frame::kKeptFieldsSize : 0;
            if (nForm == frame::kFormPlain) {
                // Plain: the content ends with the stream.
                if (!bEnd) {
                    return true;
                }
                d.sContent = c.sIn.substr(frame::kHeadSize);
                m_deliveries.push_back(d);
                return false;
            }
            size_t nTotal = frame::kHeadSize + nFields + frame::lengthOf(nWord);
            if (c.sIn.size() < nTotal) {
                return !bEnd;
            }
            if (nFields) {
                d.nSenderId = frame::getU64(p + 8);
                d.nSequence = frame::getU32(p + 16);
            }
            d.sContent = c.sIn.substr(frame::kHeadSize + nFields, frame::lengthOf(nWord));
            c.sIn.erase(0, nTotal);
            if (nForm == frame::kFormFramed && d.nHandle == frame::kProbeHandle &&
                d.sContent == frame::kProbeContent) {
                ++m_nGreetings;
                uint8_t answer[frame::kIdentifiedAnswerSize];
                size_t nSize = frame::kAnswerSize;
                if (m_nInstanceId != 0) {
                    frame::encodeIdentifiedAnswer(answer, m_nInstanceId);
                    nSize = frame::kIdentifiedAnswerSize;
                } else {
                    frame::encodeAnswer(answer, frame::Status::UnknownHandle, 0);
                }
                if (::send(fd, answer, nSize, MSG_NOSIGNAL) != static_cast<ssize_t>(nSize)) {
                    return false;
                }
                continue;
            }
            int nNumber = ++m_nMessages;
            if (nNumber == m_nSilentFrom) {
                m_nSilentConnection = c.nNumber;
            }
            if (m_onMessage) {
                m_onMessage(nNumber);
            }
            bool bClose = nNumber == m_nCloseOnMessage;
            if (bClose && !m_bCloseAfterDelivering) {
                return false;
            }
            frame::Status eStatus = frame::Status::Delivered;
            auto key = std::make_pair(d.nSenderId, d.nSequence);
            if (nFields && m_seen.count(key)) {
                eStatus = frame::Status::Duplicate;
            } else {
                auto it = m_statusByHandle.find(d.nHandle);
                if (it != m_statusByHandle.end()) {
                    eStatus = it->second;
                }
                auto itContent = m_statusByContent.find(d.sContent);
                if (itContent != m_statusByContent.end()) {
                    eStatus = itContent->second;
                    m_refused.push_back(d);
                }
                if (eStatus == frame::Status::Delivered) {
                    m_deliveries.push_back(d);
                    if (nFields) {
                        m_seen.insert(key);
                    }
                }
            }
            if (bClose) {
                return false;
            }
            if ((m_nAnswerLimit >= 0 && m_nAnswers >= m_nAnswerLimit) ||
                c.nNumber == m_nSilentConnection) {
                continue;
            }
            ++m_nAnswers;
            uint8_t answer[frame::kAnswerSize];
            frame::encodeAnswer(answer, eStatus, d.nSequence);
            if (::send(fd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer ||
                nNumber == m_nCloseAfterAnswer) {
                return false;
            }
        }
    }

private:
    int m_nMessages = 0;
    int m_nAnswers = 0;
    int m_nGreetings = 0;
    int m_nSilentConnection = 0;
    std::vector<Delivery> m_refused;
    std::set<std::pair<uint64_t, uint32_t>> m_seen;
};

} // namespace rawsink
