// A receiving process for the sink option tests: runs a callback sink set up from its
// arguments (transport=T name=N port=P bind=A advertise=H), prints "address <address> port <n>"
// or "refused <code> <text>", then "base <id>" for each notification to callback 0, and ends on
// SIGTERM.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaSinkOptions.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace KovaNet;

namespace {

class BaseCallback : public KovaNotificationCallback {
public:
    BaseCallback() : KovaNotificationCallback(0) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nId = spConnection->receiveLong();
        std::printf("base %ld\n", nId);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    KovaSinkOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string sArg = argv[i];
        std::size_t nEquals = sArg.find('=');
        std::string sKey = sArg.substr(0, nEquals);
        std::string sValue = nEquals == std::string::npos ? "" : sArg.substr(nEquals + 1);
        if (sKey == "transport") {
            options.setTransport(sValue);
        } else if (sKey == "name") {
            options.setPipeName(sValue);
        } else if (sKey == "port") {
            options.setPort(std::atoi(sValue.c_str()));
        } else if (sKey == "bind") {
            options.setBindAddress(sValue);
        } else if (sKey == "advertise") {
            options.setAdvertisedHost(sValue);
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::unique_ptr<KovaLibraryCallbackSink> pSink;
    try {
        pSink.reset(new KovaLibraryCallbackSink("named_sink", options));
    } catch (const KovaSupport::KovaException& e) {
        std::printf("refused %d %s\n", e.getCode(), e.getText().c_str());
        return 1;
    }
    pSink->getCallbackContainer().add(new BaseCallback());
    std::printf("address %s port %d\n", pSink->getCallbackAddress().c_str(),
                pSink->getCallbackPort());
    std::fflush(stdout);
    int nSignal = 0;
    sigwait(&signals, &nSignal);
    return 0;
}
