// kvnet's entry: the options before the command, the command's dispatch, and "version".
#include "kvnet.hpp"
#include "options.hpp"

#include "KovaVersion.hpp"

#include <cstring>
#include <string>
#include <vector>

using namespace kvtool;

namespace {

// The tool's version; the library's too when the one it runs with is another.
void printVersion() {
    // KVNET_VERSION_STRING was fixed when the tool was built, while this call asks the library
    // loaded now. With a shared library the two can differ after only one of them is replaced.
    const char* pszLibrary = KovaNet::getLibraryVersion();
    if (std::strcmp(pszLibrary, KVNET_VERSION_STRING) == 0) {
        say("kvnet %s\n", KVNET_VERSION_STRING);
    } else {
        say("kvnet %s (built with the libkvnet %s headers, running with libkvnet %s)\n",
            KVNET_VERSION_STRING, KVNET_VERSION_STRING, pszLibrary);
    }
}

int runVersion(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    if (int nStatus = parseCommand("version", kVersionUsage, args, {}, positional); nStatus >= 0) {
        return nStatus;
    }
    if (!positional.empty()) {
        return usageError("version: takes no arguments");
    }
    printVersion();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (isVerbosityOption(args[i])) {
            countVerbosity(args[i]);
        } else if (isHelp(args[i])) {
            say("%s", kUsage.c_str());
            return 0;
        } else if (args[i] == "--version") {
            printVersion();
            return 0;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usageError("unknown option '%s'", args[i].c_str());
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        return usageError("no command given");
    }
    const std::string sCommand = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (sCommand == "sink") {
        return runSink(rest);
    }
    if (sCommand == "notify") {
        return runNotify(rest);
    }
    if (sCommand == "list") {
        return runList(rest);
    }
    if (sCommand == "demo") {
        return runDemo(rest);
    }
    if (sCommand == "version") {
        return runVersion(rest);
    }
    return usageError("unknown command '%s'", sCommand.c_str());
}
