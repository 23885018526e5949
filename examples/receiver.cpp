// The receiving side of a notification: a callback sink with one callback that reads a string
// and an int. Prints the callback address and the handle to give to the notifier, then each
// notification; ends after the first one, or after 30 seconds without one.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeServer.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace KovaNet;

class GreetingCallback : public KovaNotificationCallback {
public:
    explicit GreetingCallback(int nId) : KovaNotificationCallback(nId) {}

protected:
    // The connection stands just after the handle: the content is ours to read.
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        KovaString sText = spConnection->receiveString();
        int nNumber = spConnection->receiveInt();
        std::printf("received \"%s\" %d\n", sText.c_str(), nNumber);
        std::fflush(stdout);
    }
};

int main() {
    try {
        KovaLibraryCallbackSink sink("example-receiver");
        int nHandle = sink.getCallbackContainer().getNewId();
        KovaSmartPointer<KovaNotificationCallback> spCallback(new GreetingCallback(nHandle));
        sink.getCallbackContainer().add(spCallback);

        std::printf("%s %d\n", sink.getCallbackAddress().c_str(), nHandle);
        std::fflush(stdout);
        // The callback's event is set once a notification has been handled.
        return spCallback->wait(30000) ? 0 : 1;
    } catch (const KovaSupport::KovaException& e) {
        std::fprintf(stderr, "receiver: %s (code %d)\n", e.getText().c_str(), e.getCode());
        const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
        bool bPipe = !pszType || (std::strcmp(pszType, "socket") && std::strcmp(pszType, "udp"));
        if (bPipe) {
            // The usual cause on a fresh machine: the pipe directory is not there.
            std::fprintf(stderr,
                         "receiver: the sink's local pipe goes to %s; create that directory "
                         "(not writable by other users), or set KVNET_PIPE_DIR to a directory "
                         "of your own, or PXINTF_CALLB_CONN_TYPE=socket for TCP\n",
                         KovaPipeServer::getFullPipeName("").c_str());
        }
        return 1;
    }
}
