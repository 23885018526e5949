// Sends many notifications without waiting for each, and prints each one's receipt.
#include <KovaNet.hpp>

#include <cstdlib>
#include <iostream>
#include <mutex>

using namespace KovaNet;

namespace {

// Receipts come on the library's receipt thread, in ticket order.
class Printer : public KovaReceiptHandler {
public:
    void onReceipt(const KovaReceipt& receipt) override {
        static const char* const names[] = {"delivered", "refused", "unconfirmed", "not sent",
                                            "outcome unknown"};
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "id " << receipt.getNotificationId() << ": " << names[receipt.getOutcome()]
                  << " " << receipt.getReason() << std::endl;
        m_bFailed = m_bFailed || (receipt.getOutcome() != KovaReceipt::Delivered &&
                                  receipt.getOutcome() != KovaReceipt::Unconfirmed);
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bFailed;
    }

private:
    std::mutex m_mutex;
    bool m_bFailed = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: queued_notifier ADDRESS HANDLE COUNT" << std::endl;
        return 2;
    }
    Printer printer; // outlives the proxy, which gives it every receipt before it goes
    try {
        KovaSmartPointer<KovaProxyDependent> spProxy(
            new KovaProxyDependent(argv[1], std::strtol(argv[2], nullptr, 10)));
        spProxy->setDelivery(KovaProxyDependent::DeliveryQueued);
        spProxy->setReceiptHandler(&printer);
        long nCount = std::strtol(argv[3], nullptr, 10);
        for (long nId = 1; nId <= nCount; ++nId) {
            spProxy->enqueue(KovaSupport::KovaNotification(static_cast<int>(nId)));
        }
        spProxy->flush(); // every receipt has been given
    } catch (const KovaSupport::KovaException& e) {
        std::cerr << e.getText() << " (code " << e.getCode() << ")" << std::endl;
        return 1;
    }
    return printer.failed() ? 1 : 0;
}
