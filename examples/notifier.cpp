// The sending side of a notification: a proxy dependent whose content is a string and an int.
// Usage: kvnet_example_notifier ADDRESS HANDLE TEXT NUMBER
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace KovaNet;

class GreetingProxy : public KovaProxyDependent {
public:
    GreetingProxy(const KovaString& sAddress, long hHandle, const KovaString& sText, int nNumber)
        : KovaProxyDependent(sAddress, hHandle), m_sText(sText), m_nNumber(nNumber) {}

protected:
    // Written after the handle; the receiver's callback reads the same values in this order.
    void addContent(KovaConnection& connection, const KovaSupport::KovaNotification&) override {
        connection.transfer(m_sText);
        connection.transfer(m_nNumber);
    }

private:
    KovaString m_sText;
    int m_nNumber;
};

// The commonest two failures, and what to check.
void printHint(const char* pszAddress, int nCode) {
    if (nCode == ENOENT && std::strncmp(pszAddress, "pipe:", 5) == 0) {
        std::fprintf(stderr,
                     "notifier: no socket file %s; is the receiver running, with the same "
                     "KVNET_PIPE_DIR?\n",
                     KovaPipeServer::getFullPipeName(pszAddress + 5).c_str());
    } else if (nCode == ECONNREFUSED) {
        std::fprintf(stderr,
                     "notifier: nothing listens at %s; a stale socket file, or a receiver that "
                     "has ended?\n",
                     pszAddress);
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ADDRESS HANDLE TEXT NUMBER\n", argv[0]);
        return 2;
    }
    try {
        KovaSmartPointer<GreetingProxy> spProxy(
            new GreetingProxy(argv[1], std::strtol(argv[2], nullptr, 10), argv[3],
                              static_cast<int>(std::strtol(argv[4], nullptr, 10))));
        spProxy->remoteNotify(KovaSupport::KovaNotification(1));
        return 0;
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "notifier: %s (code %d)\n", e.getText().c_str(), e.getCode());
        printHint(argv[1], e.getCode());
        return 1;
    }
}
