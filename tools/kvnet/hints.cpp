#include "hints.hpp"

#include "kvnet.hpp"
#include "options.hpp"

#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace kvtool {

namespace {

// KVNET_PIPE_DIR when it is set and relative, else null.
const char* relativePipeDirectory() {
    const char* pszDir = std::getenv("KVNET_PIPE_DIR");
    return pszDir && *pszDir && *pszDir != '/' ? pszDir : nullptr;
}

std::string pipeHint(const std::string& sAddress, const std::string& sName, int nCode) {
    std::string sDir = pipeDirectory();
    std::string sPath = KovaNet::KovaPipeServer::getFullPipeName(sName);
    std::string sDirProblem = pipeDirectoryProblem(sDir);
    if (!sDirProblem.empty() && (nCode == ENOENT || nCode == ENOTDIR)) {
        return "no sink at " + sAddress + ": " + sDirProblem + "; " + pipeDirectorySource() +
               ". Set KVNET_PIPE_DIR to the pipe directory of the sink";
    }
    if (nCode == ENOENT) {
        return "no sink at " + sAddress + ": there is no socket file " + sPath + "; " +
               pipeDirectorySource() + ". Is the sink running, with the same KVNET_PIPE_DIR?";
    }
    if (nCode == ECONNREFUSED) {
        return "nothing listens at " + sPath + " (" + sAddress +
               "); a stale socket file? A sink that ended without removing its file leaves "
               "one: 'kvnet list --clean' removes it";
    }
    if (nCode == EACCES || nCode == EPERM) {
        return "the socket file " + sPath + " of " + sAddress +
               " is not open to this user: the sink admits only the users and groups it "
               "permits";
    }
    return "";
}

} // namespace

std::string pipeDirectorySource() {
    if (const char* pszRelative = relativePipeDirectory()) {
        return std::string("KVNET_PIPE_DIR '") + pszRelative +
               "' is a relative path, which the library ignores: it uses its default "
               "directory " +
               pipeDirectory();
    }
    const char* pszDir = std::getenv("KVNET_PIPE_DIR");
    if (pszDir && *pszDir) {
        return std::string("the directory comes from KVNET_PIPE_DIR=") + pszDir;
    }
    return "KVNET_PIPE_DIR is not set, so it is the default directory " + pipeDirectory();
}

std::string pipeDirectoryProblem(const std::string& sDirectory) {
    struct stat st;
    if (::stat(sDirectory.c_str(), &st) != 0) {
        int nError = errno;
        if (nError == ENOENT) {
            return "the pipe directory " + sDirectory + " does not exist";
        }
        if (nError != ENOTDIR) {
            return "the pipe directory " + sDirectory + " cannot be looked at (" +
                   errnoName(nError) + ")";
        }
        // A path with a trailing '/' that names a file: say what the file is.
        std::string sBare = sDirectory;
        while (sBare.size() > 1 && sBare.back() == '/') {
            sBare.pop_back();
        }
        if (::stat(sBare.c_str(), &st) != 0) {
            return "the pipe directory " + sDirectory + " is not a directory";
        }
    }
    if (S_ISDIR(st.st_mode)) {
        return "";
    }
    return "the pipe directory " + sDirectory + " is not a directory but " +
           (S_ISREG(st.st_mode) ? "a regular file" : "a special file");
}

std::string relativePipeDirectoryNotice() {
    return relativePipeDirectory() ? pipeDirectorySource() : "";
}

std::string notifyFailureHint(const std::string& sAddress, int nCode) {
    if (sAddress.compare(0, 5, "pipe:") == 0) {
        return pipeHint(sAddress, sAddress.substr(5), nCode);
    }
    if (sAddress.compare(0, 7, "socket:") != 0 || nCode != ECONNREFUSED) {
        return "";
    }
    KovaNet::KovaCallbackAddress address =
        KovaNet::KovaProxyDependent::parseCallbackAddress(sAddress);
    return "nothing listens at host " + std::string(address.m_sHost) + " port " +
           std::to_string(address.m_nPort) + " (" + sAddress +
           "); is the sink running, on that host and port?";
}

void printNotifyFailureHint(const std::string& sAddress, int nCode) {
    std::string sHint = notifyFailureHint(sAddress, nCode);
    if (!sHint.empty()) {
        std::fprintf(stderr, "kvnet notify: %s\n", sHint.c_str());
    }
}

int reportUnknownAddress(const std::string& sAddress) {
    std::string sScheme = sAddress.substr(0, sAddress.find(':'));
    if (sScheme.size() == sAddress.size() && isTransport(sScheme)) {
        std::fprintf(stderr,
                     "kvnet notify: '%s' is not a complete callback address (no endpoint after "
                     "'%s:')\n",
                     sAddress.c_str(), sScheme.c_str());
        return 1;
    }
    return usageError("notify: '%s' is not a callback address: '%s' is not a transport (pipe:, "
                      "socket:, udp: or ssl: followed by the endpoint)",
                      sAddress.c_str(), sScheme.c_str());
}

bool isTransport(const std::string& s) {
    for (const char* pszTransport : {"pipe", "socket", "udp", "ssl"}) {
        if (s == pszTransport) {
            return true;
        }
    }
    return false;
}

} // namespace kvtool
