// The notifier's side of a notification: connecting and sending within a deadline, the framed
// form with the sink's answer, and the kept connection that one process shares per callback
// address.
#pragma once

#include "KovaProxyDependent.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

// A point in time that every wait of one notification shares.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(int nMilliseconds)
        : m_end(Clock::now() + std::chrono::milliseconds(nMilliseconds)) {}
    explicit Deadline(Clock::time_point end) : m_end(end) {}
    // Milliseconds left, rounded up; 0 once the time is up.
    int left() const;
    Clock::time_point end() const { return m_end; }

private:
    Clock::time_point m_end;
};

// Sends all bytes before the deadline: 0, ETIMEDOUT or the send's errno. pnSent, when given,
// tells how many went.
int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent = nullptr);
// Receives what has arrived, at least one byte, into pData + nGot (up to pData + nSize) before
// the deadline: 0 with nGot grown; ENOTCONN when the peer closed; ETIMEDOUT; or the errno.
int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot);
// Receives nSize bytes before the deadline: 0; ENOTCONN when the peer closed first (nGot tells
// how many came); ETIMEDOUT; or the receive's errno. Starts at nGot.
int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot);

// A failure to report to a proxy's caller, about one notification.
struct Failure {
    KovaString sText;
    int nCode;
    long nNotificationId = 0;
    // The kept call whose notification it is (0: none), so that the call itself can tell its
    // own failure from an earlier one.
    uint64_t nTicket = 0;
    // The sink refused the notification (else its outcome is unknown or it was not sent).
    bool bRefusal = false;
};

// A proxy's settings and what its kept notifications came to.
struct ProxyState {
    std::atomic<int> nDelivery{KovaProxyDependent::DeliveryPlain};
    std::atomic<int> nDeadlineMs{KovaProxyDependent::kDefaultDeadlineMs};
    std::atomic<int> nWindow{KovaProxyDependent::kDefaultWindow};

    ProxyState();
    ~ProxyState();
    ProxyState(const ProxyState&) = delete;
    ProxyState& operator=(const ProxyState&) = delete;

    // The lock over the rest. A child after fork gets a fresh one: the parent's may be held
    // by a thread that the child lacks.
    std::mutex& mutex();

    // Under mutex(): the process these outcomes belong to; a child forgets its parent's.
    pid_t nPid = 0;
    std::deque<Failure> failures;
    KovaProxyDependent::Confirmation eLast = KovaProxyDependent::ConfirmationNone;
    // Kept notifications of this proxy that await an answer.
    long nOutstanding = 0;
    // Under mutex(): the kept channel of the proxy's address in process nChannelPid.
    std::shared_ptr<void> spChannel;
    pid_t nChannelPid = 0;

    // Under mutex(): drops what a parent process left.
    void adoptLocked();

private:
    std::atomic<std::mutex*> m_pLock;
    std::atomic<pid_t> m_nLockPid;
};

// This process's id (renewed in a child after fork without a system call).
pid_t currentPid();

// One notification, ready to send.
struct Notice {
    KovaString sAddress;
    KovaCallbackAddress address;
    uint32_t nHandle = 0;
    // The notification's id, named in reports.
    long nNotificationId = 0;
    // What addContent wrote; or, while compose is set, what it will write once the
    // connection is established (on a connection of the transport's class, given).
    std::string sContent;
    std::function<void(KovaConnection&)> compose;
};

// Runs compose on a connection of the address's transport class over nDescriptor (-1: none
// yet) and returns what it wrote.
std::string composeContent(const Notice& notice, int nDescriptor);

// The plain form: the handle as a typed long, then the content.
std::string plainMessage(uint32_t nHandle, const std::string& sContent);

// Sends on a connection of its own: the plain form, or with bConfirm the framed form and
// waits for the answer. Returns Confirmed or Unconfirmed; throws KovaException for failures
// and refusals.
KovaProxyDependent::Confirmation sendOnOwnConnection(const Notice& notice, bool bConfirm,
                                                     const Deadline& deadline);

// Sends over the address's kept connection; see KovaProxyDependent::DeliveryKept.
void sendKept(const Notice& notice, const std::shared_ptr<ProxyState>& spState,
              const Deadline& deadline);

// Waits until the address's kept connection has nothing unanswered; then reports a failure of
// the proxy.
void flushKept(const KovaString& sAddress, const std::shared_ptr<ProxyState>& spState,
               const Deadline& deadline);

// Throws the first failure of the proxy not yet reported, if any, as an earlier
// notification's KovaRefusalException.
void throwPendingFailure(ProxyState& state);

} // namespace detail
} // namespace KovaNet
