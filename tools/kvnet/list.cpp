// kvnet list: the sinks of this host, from the records they keep beside their sockets in the
// pipe directory and the socket files there; nothing is sent to any port.
#include "format.hpp"
#include "kvnet.hpp"
#include "options.hpp"

#include "platform/PipeDirectory.hpp"
#include "platform/PipeNameClaim.hpp"
#include "platform/SinkRecord.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvtool {

namespace {

using KovaNet::detail::kSinkRecordPrefix;

struct ListedSink {
    std::string sAddress;
    std::string sTransport;
    long nPid = -1;
    long nUid = -1;
    long long nSince = -1;
    std::string sState;
    std::string sSocketPath;              // pipes
    std::string sRecordPath;              // empty when the socket has no record
    KovaNet::detail::FileIdentity record; // the record judged
};

// The record's values, and the identity of the file they were read from.
std::map<std::string, std::string> readRecord(const std::string& sPath,
                                              KovaNet::detail::FileIdentity& identity) {
    std::map<std::string, std::string> values;
    std::string sContent;
    if (!KovaNet::detail::readSinkRecord(sPath, sContent, identity)) {
        return values;
    }
    std::istringstream in(sContent);
    std::string sLine;
    while (std::getline(in, sLine)) {
        std::size_t nEquals = sLine.find('=');
        if (nEquals != std::string::npos) {
            values[sLine.substr(0, nEquals)] = sLine.substr(nEquals + 1);
        }
    }
    return values;
}

long number(const std::map<std::string, std::string>& values, const char* pszKey) {
    auto it = values.find(pszKey);
    long n = -1;
    return it != values.end() && parseInt(it->second, 0, 0x7fffffffL, n) ? n : -1;
}

// The process is the one that wrote the record: it exists, and started when the record says.
bool processLives(long nPid, const std::string& sStart, const std::string& sPidNamespace) {
    struct stat own;
    if (!sPidNamespace.empty() && sPidNamespace != "0" && ::stat("/proc/self/ns/pid", &own) == 0 &&
        std::to_string(own.st_ino) != sPidNamespace) {
        return true; // a pid of another process-id namespace: never judged stale from here
    }
    if (nPid <= 0 || (::kill(static_cast<pid_t>(nPid), 0) != 0 && errno != EPERM)) {
        return false;
    }
    unsigned long long nTicks = 0;
    if (sStart.empty() || sStart == "0" ||
        !KovaNet::detail::processStartTime(static_cast<pid_t>(nPid), nTicks)) {
        return true; // another process-id namespace, say: the pid alone must do
    }
    return std::to_string(nTicks) == sStart;
}

std::string userOf(long nUid) {
    if (nUid < 0) {
        return "-";
    }
    struct passwd entry;
    struct passwd* pFound = nullptr;
    char buffer[4096];
    if (::getpwuid_r(static_cast<uid_t>(nUid), &entry, buffer, sizeof buffer, &pFound) == 0 &&
        pFound) {
        return pFound->pw_name;
    }
    return std::to_string(nUid);
}

std::string utc(long long nSeconds) {
    if (nSeconds < 0) {
        return "-";
    }
    time_t t = static_cast<time_t>(nSeconds);
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tmUtc);
    return sz;
}

bool ownedByMe(const std::string& sPath) {
    struct stat st;
    return ::lstat(sPath.c_str(), &st) != 0 || st.st_uid == ::geteuid();
}

// Removes a stale sink's files, a pipe's under the claim on its name, so that a sink that
// takes the name meanwhile is never touched; only the running user's.
bool clean(const ListedSink& sink) {
    if ((!sink.sSocketPath.empty() && !ownedByMe(sink.sSocketPath)) ||
        (!sink.sRecordPath.empty() && !ownedByMe(sink.sRecordPath))) {
        return false;
    }
    if (sink.sTransport != "pipe") {
        // No claim guards a port's record: a new sink on the port may have written its own
        // since this one was judged, and that one stays.
        return KovaNet::detail::removeSinkRecordIf(sink.sRecordPath, sink.record) == 0;
    }
    KovaNet::detail::PipeNameClaim claim;
    KovaNet::detail::PipeProblem problem;
    if (claim.claim(sink.sSocketPath, problem) !=
        KovaNet::detail::PipeNameClaim::Outcome::Claimed) {
        return false;
    }
    struct stat st;
    if (::lstat(sink.sSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(sink.sSocketPath.c_str());
    }
    if (!sink.sRecordPath.empty()) {
        ::unlink(sink.sRecordPath.c_str());
    }
    return true;
}

} // namespace

int runList(const std::vector<std::string>& args) {
    std::string sDir;
    bool bJson = false;
    bool bClean = false;
    const std::vector<Option> options = {
        {"--dir", "DIR",
         [&](const std::string& s) {
             sDir = s;
             return s.empty() ? std::string("--dir needs a directory") : std::string();
         }},
        {"--json", nullptr,
         [&](const std::string&) {
             bJson = true;
             return std::string();
         }},
        {"--clean", nullptr,
         [&](const std::string&) {
             bClean = true;
             return std::string();
         }},
    };
    std::vector<std::string> positional;
    if (int nStatus = parseCommand("list", kListUsage, args, options, positional); nStatus >= 0) {
        return nStatus;
    }
    if (!positional.empty()) {
        return usageError("list: unexpected argument '%s'", positional[0].c_str());
    }
    applyVerbosity();
    if (sDir.empty()) {
        sDir = pipeDirectory();
    }
    if (sDir.back() != '/') {
        sDir += '/';
    }
    DIR* pDir = ::opendir(sDir.c_str());
    if (!pDir) {
        int nError = errno;
        std::fprintf(stderr, "kvnet list: cannot read the directory %s: %s\n", sDir.c_str(),
                     std::strerror(nError));
        return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* pEntry = ::readdir(pDir)) {
        names.push_back(pEntry->d_name);
    }
    ::closedir(pDir);

    const std::string sPrefix = kSinkRecordPrefix;
    std::vector<ListedSink> sinks;
    std::map<std::string, bool> recorded; // socket names that have a record
    for (const std::string& sName : names) {
        if (sName.rfind(sPrefix, 0) != 0) {
            continue;
        }
        ListedSink sink;
        auto values = readRecord(sDir + sName, sink.record);
        sink.sAddress = values["address"];
        sink.sTransport = values["transport"];
        sink.nPid = number(values, "pid");
        sink.nUid = number(values, "uid");
        sink.nSince =
            values.count("since") ? std::strtoll(values["since"].c_str(), nullptr, 10) : -1;
        sink.sRecordPath = sDir + sName;
        if (sink.sAddress.empty() || sink.sTransport.empty()) {
            continue; // being written, or not a record
        }
        if (sink.sTransport == "pipe") {
            std::string sSocket = sName.substr(sPrefix.size());
            recorded[sSocket] = true;
            sink.sSocketPath = sDir + sSocket;
            pid_t nOwner = -1;
            auto eLive = KovaNet::detail::probePipe(sink.sSocketPath, nOwner);
            sink.sState = eLive == KovaNet::detail::PipeLiveness::Live ? "live" : "stale";
        } else {
            sink.sState =
                processLives(sink.nPid, values["start"], values["pidns"]) ? "live" : "stale";
        }
        sinks.push_back(sink);
    }
    for (const std::string& sName : names) {
        struct stat st;
        if (recorded.count(sName) || ::lstat((sDir + sName).c_str(), &st) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        // A socket without a record: a server that keeps none, or one that crashed before.
        ListedSink sink;
        sink.sAddress = "pipe:" + sName;
        sink.sTransport = "pipe";
        sink.nUid = static_cast<long>(st.st_uid);
        sink.sSocketPath = sDir + sName;
        pid_t nOwner = -1;
        auto eLive = KovaNet::detail::probePipe(sink.sSocketPath, nOwner);
        sink.nPid = nOwner;
        sink.sState = eLive == KovaNet::detail::PipeLiveness::Live ? "live" : "stale";
        sinks.push_back(sink);
    }
    for (ListedSink& sink : sinks) {
        if (bClean && sink.sState == "stale" && clean(sink)) {
            sink.sState = "removed";
        }
        if (bJson) {
            writeLine(stdout,
                      "{\"address\":" + jsonString(sink.sAddress) +
                          ",\"transport\":" + jsonString(sink.sTransport) + ",\"pid\":" +
                          (sink.nPid > 0 ? std::to_string(sink.nPid) : std::string("null")) +
                          ",\"user\":" + jsonString(userOf(sink.nUid)) + ",\"uid\":" +
                          (sink.nUid >= 0 ? std::to_string(sink.nUid) : std::string("null")) +
                          ",\"since\":" +
                          (sink.nSince >= 0 ? jsonString(utc(sink.nSince)) : std::string("null")) +
                          ",\"state\":" + jsonString(sink.sState) + "}");
        } else {
            writeLine(stdout, sink.sAddress + " " + sink.sTransport + " " +
                                  (sink.nPid > 0 ? std::to_string(sink.nPid) : "-") + " " +
                                  userOf(sink.nUid) + " " + utc(sink.nSince) + " " + sink.sState);
        }
    }
    return 0;
}

} // namespace kvtool
