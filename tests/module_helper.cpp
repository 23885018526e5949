// Loads and unloads libkvnet with dlopen and prints, one line each, what the library's module
// object did: its attach count, its log records and the destruction of registered proxies.
// Arguments: the path of libkvnet, the path of the module plugin, the log level to set.
#include "KovaLogging.hpp"
#include "ModuleData.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

// Straight to the descriptor: records may arrive while libraries are being torn down.
void say(const std::string& sLine) {
    std::string s = sLine + "\n";
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    (void)n;
}

void proxyDestroyed(long hDependent) {
    say("proxy destroyed " + std::to_string(hDependent));
}

int fail(const std::string& sWhat) {
    const char* pszError = dlerror();
    say("error " + sWhat + ": " + (pszError ? pszError : "?"));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        say("usage: module_helper libkvnet plugin level");
        return 2;
    }
    const char* pszLibrary = argv[1];
    const char* pszPlugin = argv[2];
    auto& log = KovaSupport::KovaLogging::getInstance();
    log.setRecordHandler([](int nLevel, const KovaSupport::KovaString& sText) {
        say("record " + std::to_string(nLevel) + " " + sText);
    });
    log.setLogLevel(std::atoi(argv[3]));
    log.setAccessAllowed(true);

    for (int nRound = 1; nRound <= 2; ++nRound) {
        say("round " + std::to_string(nRound));
        void* pLibrary = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!pLibrary) {
            return fail("dlopen library");
        }
        auto* pModule = static_cast<KovaSupport::ModuleData*>(dlsym(pLibrary, "g_ModuleData"));
        if (!pModule) {
            return fail("dlsym g_ModuleData");
        }
        say("attach count " + std::to_string(pModule->getAttachCount()));

        void* pPlugin = dlopen(pszPlugin, RTLD_NOW | RTLD_LOCAL);
        if (!pPlugin) {
            return fail("dlopen plugin");
        }
        auto pfnAdd =
            reinterpret_cast<void (*)(long, void (*)(long))>(dlsym(pPlugin, "kvtestAddProxy"));
        auto pfnSize = reinterpret_cast<int (*)()>(dlsym(pPlugin, "kvtestRegistrySize"));
        if (!pfnAdd || !pfnSize) {
            return fail("dlsym plugin");
        }
        say("registry size " + std::to_string(pfnSize()));
        pfnAdd(nRound * 10 + 1, proxyDestroyed);
        pfnAdd(nRound * 10 + 2, proxyDestroyed);
        // Loading the library again attaches no second time.
        void* pAgain = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
        say("attach count " + std::to_string(pModule->getAttachCount()));
        dlclose(pAgain);

        // The plugin goes last: its proxies' code must stay mapped until the registry is gone.
        dlclose(pLibrary);
        say("unloading");
        dlclose(pPlugin);
        say("unloaded");
        if (dlopen(pszLibrary, RTLD_NOW | RTLD_NOLOAD)) {
            say("error library still loaded");
            return 1;
        }
    }
    say("done");
    return 0;
}
