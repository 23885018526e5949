// A TCP peer in its own process: listens on 127.0.0.1 at a port the system chooses, prints
// the port, takes one client, prints the values it reads and answers with typed values.
#include "KovaException.hpp"
#include "KovaServerSocket.hpp"

#include <cstdio>
#include <thread>

using namespace KovaNet;

int main() {
    KovaSmartPointer<KovaServerSocket> spServer(new KovaServerSocket(0, 5, "127.0.0.1"));
    KovaSmartPointer<KovaConnection> spClient;
    int nResult = 0;
    std::thread waiter([&] {
        try {
            spClient = spServer->waitForClient(false);
        } catch (const KovaSupport::KovaException& e) {
            std::fprintf(stderr, "%s %d\n", e.getText().c_str(), e.getCode());
            nResult = 1;
        }
    });
    spServer->waitForInit();
    std::printf("%d\n", spServer->getBoundPort());
    std::fflush(stdout);
    waiter.join();
    if (!spClient) {
        return nResult ? nResult : 2;
    }
    try {
        int nInt = spClient->receiveInt();
        short nShort = spClient->receiveShort();
        long nLong = spClient->receiveLong();
        short nBool = spClient->receiveShort();
        KovaString sText = spClient->receiveString();
        KovaString sEmpty = spClient->receiveString();
        std::printf("%d %d %ld %d [%s] [%s]\n", nInt, nShort, nLong, nBool, sText.c_str(),
                    sEmpty.c_str());
        std::fflush(stdout);
        spClient->transferACK();
        spClient->transfer(nInt + 1);
        spClient->transfer(sText + "!");
        spClient->transfer(4294967296L + 5);
        spClient->transferError();
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "%s %d\n", e.getText().c_str(), e.getCode());
        return 3;
    }
    return 0;
}
