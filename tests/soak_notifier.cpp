// A notifying process of the soak runs: sends <count> notifications with the ids <first>,
// <first>+1, ... to callback 0 at <address>, one connection (or datagram) each, and prints
// "sent <succeeded> <failed>".
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"

#include <cstdio>
#include <cstdlib>

using namespace KovaNet;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: soak_notifier <address> <count> <first>\n");
        return 2;
    }
    KovaString sAddress = argv[1];
    long nCount = std::atol(argv[2]);
    long nFirst = std::atol(argv[3]);
    long nFailed = 0;
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, 0));
    for (long i = 0; i < nCount; ++i) {
        try {
            spProxy->remoteNotify(KovaSupport::KovaNotification(static_cast<int>(nFirst + i)));
        } catch (const KovaSupport::KovaException& e) {
            if (nFailed++ == 0) {
                std::fprintf(stderr, "soak_notifier: %s (%d)\n", e.getText().c_str(), e.getCode());
            }
        }
    }
    std::printf("sent %ld %ld\n", nCount - nFailed, nFailed);
    return 0;
}
