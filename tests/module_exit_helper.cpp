// Linked to libkvnet, so the library is loaded before main and unloaded after it: prints the
// module object's attach count, fills the proxy registry and returns. What the library does
// while the process ends (its records, the proxies' destruction) follows "main returns".
// Argument: the log level to set.
#include "KovaLogging.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaProxyDependentContainer.hpp"
#include "ModuleAttach.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Straight to the descriptor: stdio may already be gone while the process ends.
void say(const std::string& sLine) {
    std::string s = sLine + "\n";
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    (void)n;
}

class ReportingProxy : public KovaNet::KovaProxyDependent {
public:
    explicit ReportingProxy(long hDependent) : KovaNet::KovaProxyDependent("pipe:m", hDependent) {}
    ~ReportingProxy() override { say("proxy destroyed " + std::to_string(m_hDependent)); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        say("usage: module_exit_helper level");
        return 2;
    }
    auto& log = KovaSupport::KovaLogging::getInstance();
    log.setRecordHandler([](int nLevel, const KovaSupport::KovaString& sText) {
        say("record " + std::to_string(nLevel) + " " + sText);
    });
    log.setLogLevel(std::atoi(argv[1]));
    log.setAccessAllowed(true);

    say("attach count " + std::to_string(g_ModuleData.getAttachCount()));
    // A record longer than a short string, built on this thread with the stream operators:
    // the records written while the process ends must not touch what it left behind.
    log << KovaSupport::setloglevel(1) << "a record built on the main thread before exit"
        << KovaSupport::endrecord;
    KovaNet::KovaProxyDependentContainer::getInstance().add(new ReportingProxy(1));
    KovaNet::KovaProxyDependentContainer::getInstance().add(new ReportingProxy(2));
    say("main returns");
    return 0;
}
