// A notifying process of the soak runs: sends <count> notifications with the ids <first>,
// <first>+1, ... to callback 0 at <address>, one connection (or datagram) each, and prints
// "sent <succeeded> <failed>". An optional <rate> paces it to that many notifications a second.
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace KovaNet;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: soak_notifier <address> <count> <first> [rate]\n");
        return 2;
    }
    KovaString sAddress = argv[1];
    long nCount = std::atol(argv[2]);
    long nFirst = std::atol(argv[3]);
    long nRate = argc == 5 ? std::atol(argv[4]) : 0;
    long nFailed = 0;
    auto start = std::chrono::steady_clock::now();
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, 0));
    for (long i = 0; i < nCount; ++i) {
        if (nRate > 0) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / nRate));
        }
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
