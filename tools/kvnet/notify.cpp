// kvnet notify: notifications with the base content or typed values, as a notifier sends them.
#include "hints.hpp"
#include "kvnet.hpp"
#include "options.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"
#include "KovaUDPSocketConnection.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using KovaNet::KovaConnection;
using KovaNet::KovaProxyDependent;
using KovaNet::KovaReceipt;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;

namespace kvtool {

namespace {

// --keep: prints each id's answer as its receipt comes, in the order the ids were given. The
// receipts come on one thread; the lines of answers delivered go through stdout's buffer (a
// system call each would cost more than the notification), which is flushed before any report
// on stderr and at the end, so that the two streams keep their order.
class ReceiptPrinter : public KovaNet::KovaReceiptHandler {
public:
    ReceiptPrinter(const std::string& sAddress, long nHandle, const std::string& sWhatPrefix)
        : m_sAddress(sAddress), m_nHandle(nHandle), m_sWhatPrefix(sWhatPrefix) {}
    void onReceipt(const KovaReceipt& r) override {
        std::string sWhat =
            m_sWhatPrefix.empty() ? "id " + std::to_string(r.getNotificationId()) : m_sWhatPrefix;
        switch (r.getOutcome()) {
        case KovaReceipt::Delivered:
            if (!isQuiet()) {
                std::printf("delivered %s to %s handle %ld (confirmed by the sink)\n",
                            sWhat.c_str(), m_sAddress.c_str(), m_nHandle);
            }
            return;
        case KovaReceipt::Unconfirmed:
            if (!isQuiet()) {
                std::printf("sent %s to %s handle %ld (the sink does not answer: delivery is "
                            "unconfirmed)\n",
                            sWhat.c_str(), m_sAddress.c_str(), m_nHandle);
            }
            return;
        default:
            break;
        }
        std::fflush(stdout);
        switch (r.getOutcome()) {
        case KovaReceipt::Refused:
            std::fprintf(stderr, "kvnet notify: %s: the sink at %s refused handle %ld: %s\n",
                         sWhat.c_str(), m_sAddress.c_str(), m_nHandle, r.getReason().c_str());
            break;
        case KovaReceipt::NotSent:
            std::fprintf(stderr, "kvnet notify: %s: not sent: %s\n", sWhat.c_str(),
                         r.getReason().c_str());
            break;
        case KovaReceipt::OutcomeUnknown:
            std::fprintf(stderr, "kvnet notify: %s: the outcome is unknown: %s\n", sWhat.c_str(),
                         r.getReason().c_str());
            break;
        default:
            break;
        }
        m_bFailed = true;
    }
    bool failed() const { return m_bFailed; }

private:
    std::string m_sAddress;
    long m_nHandle;
    std::string m_sWhatPrefix;
    std::atomic<bool> m_bFailed{false};
};

bool hasKnownType(const std::string& sAddress) {
    std::size_t nColon = sAddress.find(':');
    return nColon != std::string::npos && kvtool::isTransport(sAddress.substr(0, nColon));
}

// One typed value of a notification's content.
struct TypedValue {
    enum Kind { Int, Short, Long, Bool, String } eKind;
    long nValue;
    std::string sText;
};

// Writes the values in the order given. The receiver must read the same types in the same order.
void writeValues(KovaConnection& connection, const std::vector<TypedValue>& values) {
    for (const TypedValue& value : values) {
        switch (value.eKind) {
        case TypedValue::Int:
            // The casts choose the transfer overload, and with it the type that is written. They
            // lose nothing because runNotify accepted the number only within that type's range.
            connection.transfer(static_cast<int>(value.nValue));
            break;
        case TypedValue::Short:
            connection.transfer(static_cast<short>(value.nValue));
            break;
        case TypedValue::Long:
            connection.transfer(value.nValue);
            break;
        case TypedValue::Bool:
            connection.transfer(value.nValue != 0);
            break;
        case TypedValue::String:
            connection.transfer(KovaString(value.sText));
            break;
        }
    }
}

// A proxy that sends the given typed values as the content, or the base content without any.
class ContentProxy : public KovaProxyDependent {
public:
    ContentProxy(const std::string& sAddress, long nHandle, const std::vector<TypedValue>& values)
        : KovaProxyDependent(sAddress, nHandle), m_values(values) {}

    void addContent(KovaConnection& connection,
                    const KovaSupport::KovaNotification& notification) override {
        // With values the base content, and so the notification's id, is left out entirely; the
        // values take its place and are not appended to it.
        if (m_values.empty()) {
            KovaProxyDependent::addContent(connection, notification);
        } else {
            writeValues(connection, m_values);
        }
    }

private:
    // A reference, not a copy: the vector must outlive the proxy. In runNotify it does, since
    // values is declared before spProxy and so is destroyed after it.
    const std::vector<TypedValue>& m_values;
};

// The notification message, as remoteNotify sends it over UDP.
bool sendDatagram(const std::string& sAddress, long nHandle, int nId,
                  const std::vector<TypedValue>& values) {
    // Both address checks come before the socket is created. They throw different types on
    // purpose: runNotify reports out_of_range as an incomplete address, and a KovaException with
    // its text and error code.
    KovaNet::KovaCallbackAddress address = KovaProxyDependent::parseCallbackAddress(sAddress);
    if (address.m_bTooShort) {
        throw std::out_of_range("no endpoint after the type");
    }
    if (!address.m_bPortValid) {
        throw KovaException("the port of " + sAddress + " is not a number from 1 to 65535.",
                            EINVAL);
    }
    KovaNet::KovaUDPSocketConnection datagram(address.m_sHost, address.m_nPort, false);
    // A notification never goes to a broadcast or multicast address.
    datagram.setBroadcast(false);
    // The handle goes first, then either the id as a long or the typed values. The transfers only
    // fill the message; transmit() sends it, and its result tells the caller whether that worked.
    datagram.transfer(nHandle);
    if (values.empty()) {
        datagram.transfer(static_cast<long>(nId));
    } else {
        writeValues(datagram, values);
    }
    return datagram.transmit();
}

// The size of the content in bytes, for the report.
std::size_t contentSize(const std::vector<TypedValue>& values) {
    // The values are written to a memory buffer just to be measured, through the same writeValues
    // that serves the real message. The handle is not counted.
    KovaNet::KovaBufferConnection buffer;
    writeValues(buffer, values);
    return static_cast<std::size_t>(buffer.size());
}

} // namespace

int runNotify(const std::vector<std::string>& args) {
    std::vector<TypedValue> values;
    auto value = [&values](TypedValue::Kind eKind, long nMin, long nMax, const char* pszType) {
        return [&values, eKind, nMin, nMax, pszType](const std::string& s) {
            long n = 0;
            if (!parseInt(s, nMin, nMax, n)) {
                return "'" + s + "' is not " + pszType + " (" + std::to_string(nMin) + " to " +
                       std::to_string(nMax) + ")";
            }
            values.push_back({eKind, n, std::string()});
            return std::string();
        };
    };
    bool bConfirm = false;
    bool bKeep = false;
    const std::vector<Option> options = {
        {"--confirm", nullptr,
         [&](const std::string&) {
             bConfirm = true;
             return std::string();
         }},
        {"--keep", nullptr,
         [&](const std::string&) {
             bConfirm = bKeep = true;
             return std::string();
         }},
        {"--int", "N", value(TypedValue::Int, -2147483648L, 2147483647L, "an int")},
        {"--short", "N", value(TypedValue::Short, -32768, 32767, "a short")},
        // A long travels as its low 32 bits, which the receiver reads back unsigned.
        {"--long", "N", value(TypedValue::Long, -2147483648L, 4294967295L, "a long")},
        {"--bool", "true|false",
         [&](const std::string& s) {
             if (s != "true" && s != "false") {
                 return "'" + s + "' is not a bool (true or false)";
             }
             values.push_back({TypedValue::Bool, s == "true", std::string()});
             return std::string();
         }},
        {"--string", "TEXT",
         [&](const std::string& s) {
             values.push_back({TypedValue::String, 0, s});
             return std::string();
         }},
    };
    std::vector<std::string> positional;
    if (int nStatus = parseCommand("notify", kNotifyUsage, args, options, positional);
        nStatus >= 0) {
        return nStatus;
    }
    if (positional.size() < 2) {
        return usageError("notify: needs an ADDRESS and a HANDLE");
    }
    const std::string& sAddress = positional[0];
    long nHandle = 0;
    if (!parseInt(positional[1], -2147483648L, 4294967295L, nHandle)) {
        return usageError("notify: HANDLE must be a number");
    }
    std::vector<long> ids;
    for (std::size_t i = 2; i < positional.size(); ++i) {
        long nId = 0;
        if (!parseInt(positional[i], -2147483648L, 2147483647L, nId)) {
            return usageError("notify: ID '%s' is not a number", positional[i].c_str());
        }
        ids.push_back(nId);
    }
    if (!ids.empty() && !values.empty()) {
        return usageError("notify: give IDs or typed values, not both");
    }
    if (ids.empty()) {
        ids.push_back(0);
    }
    applyVerbosity();
    if (!hasKnownType(sAddress)) {
        return reportUnknownAddress(sAddress);
    }
    bool bUdp = sAddress.compare(0, 4, "udp:") == 0;
    KovaSmartPointer<ContentProxy> spProxy(new ContentProxy(sAddress, nHandle, values));
    if (bConfirm) {
        spProxy->setDelivery(bKeep ? KovaProxyDependent::DeliveryKept
                                   : KovaProxyDependent::DeliveryConfirmed);
    }
    int nExit = 0;
    if (bKeep && !bUdp) {
        // Every id on one connection at full speed; each answer still printed per id.
        ReceiptPrinter printer(sAddress, nHandle,
                               values.empty()
                                   ? std::string()
                                   : std::to_string(values.size()) + " values (" +
                                         std::to_string(contentSize(values)) + " bytes)");
        spProxy->setDelivery(KovaProxyDependent::DeliveryQueued);
        spProxy->setReceiptHandler(&printer);
        try {
            for (long nId : ids) {
                spProxy->enqueue(KovaSupport::KovaNotification(static_cast<int>(nId)));
            }
            spProxy->flush();
        } catch (const KovaException& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "kvnet notify: %s (%s %d)\n", e.getText().c_str(),
                         errnoName(e.getCode()).c_str(), e.getCode());
            nExit = 1;
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "kvnet notify: '%s' is not a complete callback address (%s)\n",
                         sAddress.c_str(), e.what());
            return 1;
        }
        // The proxy goes before the printer: its last receipts are printed first.
        spProxy = KovaSmartPointer<ContentProxy>();
        std::fflush(stdout);
        return printer.failed() ? 1 : nExit;
    }
    for (long nId : ids) {
        std::string sWhat = values.empty() ? "id " + std::to_string(nId)
                                           : std::to_string(values.size()) + " values (" +
                                                 std::to_string(contentSize(values)) + " bytes)";
        try {
            if (bUdp) {
                // remoteNotify does not report whether a datagram went out; send the same
                // message here so that a failed send is not reported as sent.
                if (!sendDatagram(sAddress, nHandle, static_cast<int>(nId), values)) {
                    std::fprintf(stderr,
                                 "kvnet notify: the datagram to %s could not be sent (-v shows "
                                 "why)\n",
                                 sAddress.c_str());
                    return 1;
                }
            } else {
                spProxy->remoteNotify(KovaSupport::KovaNotification(static_cast<int>(nId)));
                // Kept: the answer to this one, so that each id gets its own.
                spProxy->flush();
            }
        } catch (const KovaException& e) {
            if (bConfirm) {
                // The sink's refusal (or the failure) of this id; the others are still sent.
                std::fprintf(stderr, "kvnet notify: %s: %s (%s %d)\n", sWhat.c_str(),
                             e.getText().c_str(), errnoName(e.getCode()).c_str(), e.getCode());
                printNotifyFailureHint(sAddress, e.getCode());
                nExit = 1;
                continue;
            }
            std::fprintf(stderr, "kvnet notify: %s (%s %d)\n", e.getText().c_str(),
                         errnoName(e.getCode()).c_str(), e.getCode());
            printNotifyFailureHint(sAddress, e.getCode());
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvnet notify: '%s' is not a complete callback address (%s)\n",
                         sAddress.c_str(), e.what());
            return 1;
        }
        if (isQuiet()) {
            continue;
        }
        if (bUdp) {
            say("sent %s to %s handle %ld (UDP: the datagram was sent; delivery is not "
                "confirmed)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        } else if (bConfirm && spProxy->getLastConfirmation() != KovaProxyDependent::Confirmed) {
            say("sent %s to %s handle %ld (the sink does not answer: delivery is unconfirmed)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        } else if (bConfirm) {
            say("delivered %s to %s handle %ld (confirmed by the sink)\n", sWhat.c_str(),
                sAddress.c_str(), nHandle);
        } else {
            // Written is all a plain notifier can know: the sink may still drop it.
            say("sent %s to %s handle %ld (delivery is unconfirmed; --confirm waits for the "
                "sink's answer)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        }
    }
    return nExit;
}

} // namespace kvtool
