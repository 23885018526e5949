/*
 * Turns the options given to a callback sink into one consistent SinkSetup, or throws a
 * KovaException naming the option that is wrong. The transport is settled first, because whether a
 * pipe name, port or host is allowed depends on it; each given value is then checked and copied
 * over. Writing the sink's record is a separate step that needs the address, bind address and port
 * in use. The functions share no state: they work from their arguments, the environment and facts
 * about the process.
 */
#include "sink/Options.hpp"

#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"
#include "sink/ServerAccess.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// Carries EINVAL for wrong options; a bad pipe name builds its own exception instead, because its
// error code can differ.
KovaException invalidOption(const KovaString& sWhat) {
    return KovaException("KovaLibraryCallbackSink::KovaLibraryCallbackSink: " + sWhat + ".",
                         EINVAL);
}

} // namespace

SinkSetup checkOptions(const SinkOptionsState& options) {
    SinkSetup setup;
    setup.bConfigured = true;
    setup.sTransport = options.sTransport;
    // The port counts by its flag, not its value, since 0 is a port that may be asked for.
    bool bNetworkOption =
        options.bHasPort || !options.sBindAddress.empty() || !options.sAdvertisedHost.empty();
    // A named transport wins, then a pipe name, then a network option, then the environment. A
    // pipe name together with a port therefore settles on "pipe" here and is refused by the
    // conflict check below.
    if (setup.sTransport.empty()) {
        if (options.bHasPipeName) {
            setup.sTransport = "pipe";
        } else if (bNetworkOption) {
            setup.sTransport = "socket";
        } else {
            // Only the exact words "socket" and "udp" are taken from the environment. An unset
            // variable or other text, "Socket" for instance, means a pipe and does not throw,
            // unlike an unknown transport given as an option.
            const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
            KovaString sType = pszType ? pszType : "";
            setup.sTransport = sType == "socket" || sType == "udp" ? sType : KovaString("pipe");
        }
    }
    if (setup.sTransport != "pipe" && setup.sTransport != "socket" && setup.sTransport != "udp") {
        throw invalidOption("unknown transport '" + setup.sTransport + "' (pipe, socket or udp)");
    }
    bool bPipe = setup.sTransport == "pipe";
    if (bPipe && bNetworkOption) {
        throw invalidOption("a port, bind address or advertised host is given for a pipe sink");
    }
    if (!bPipe && options.bHasPipeName) {
        throw invalidOption("a pipe name is given for a " + setup.sTransport + " sink");
    }
    if (options.bHasPipeName) {
        struct sockaddr_un address;
        unsigned int nLength = 0;
        // The address is built only to learn whether the name can be used; the setup keeps the
        // name itself.
        int nError = options.sPipeName.empty()
                         ? EINVAL
                         : ServerAccess::pipeAddress(options.sPipeName, address, nLength);
        if (nError != 0) {
            throw KovaException(
                "KovaLibraryCallbackSink::KovaLibraryCallbackSink: the pipe name '" +
                    options.sPipeName + "' cannot be used (" +
                    (nError == ENAMETOOLONG ? "too long" : "empty, a zero byte or '..'") + ").",
                nError);
        }
        setup.bHasPipeName = true;
        setup.sPipeName = options.sPipeName;
    }
    if (options.bHasPort) {
        if (options.nPort < 0 || options.nPort > 65535) {
            throw invalidOption("port " + std::to_string(options.nPort) +
                                " is not from 0 to 65535");
        }
        // Without a given port nPort stays -1, so a port of 0 remains distinct from none.
        setup.nPort = options.nPort;
    }
    if (!options.sBindAddress.empty()) {
        // The parsed form is dropped and the text kept, so "*" reaches the setup as written.
        in_addr address;
        if (parseBindAddress(options.sBindAddress.c_str(), address) != 0) {
            throw invalidOption("the bind address '" + options.sBindAddress +
                                "' is neither a dotted IPv4 address nor '*'");
        }
        setup.sBindAddress = options.sBindAddress;
    }
    if (!options.sAdvertisedHost.empty()) {
        // A value such as "sinkhost:5023" is refused, as is an IPv6 literal such as "::1".
        if (options.sAdvertisedHost.find_first_of(": \t\r\n") != KovaString::npos) {
            throw invalidOption("the advertised host '" + options.sAdvertisedHost +
                                "' holds a colon or a space");
        }
        setup.sAdvertisedHost = options.sAdvertisedHost;
    }
    return setup;
}

// The host of the callback address: the advertised one, else the address listened on.
KovaString hostOf(const SinkSetup& setup, const KovaString& sIpAddr) {
    return setup.sAdvertisedHost.empty() ? sIpAddr : setup.sAdvertisedHost;
}

// The record a sink keeps of itself for listings; a sink runs without it when the pipe
// directory cannot take it (a TCP sink on a host without one, say).
namespace {

// The process-id namespace the pid of a record belongs to (0 when unknown): a lister in another
// namespace cannot judge that pid.
unsigned long long pidNamespace() {
    struct stat st;
    // The inode number identifies the namespace: processes in the same one get the same number.
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

} // namespace

void writeRecord(SinkRecordFile& record, const KovaString& sType, const KovaString& sAddress,
                 const KovaString& sBind, int nPort) {
    KovaString sDirectory;
    KovaString sName = kSinkRecordPrefix;
    if (sType == "pipe") {
        struct sockaddr_un address;
        unsigned int nLength = 0;
        // The first five characters of a pipe address are its prefix; the name starts after them.
        if (ServerAccess::pipeAddress(sAddress.substr(5), address, nLength) != 0) {
            return;
        }
        // nLength also covers the fields ahead of sun_path, so their size is taken off to get the
        // path's length.
        KovaString sPath(address.sun_path, nLength - offsetof(sockaddr_un, sun_path));
        std::size_t nSlash = sPath.rfind('/');
        // "/tmp/a" gives the directory "/tmp" and the name "a"; for "/a" the slash itself is kept
        // as the directory.
        sDirectory = sPath.substr(0, nSlash == 0 ? 1 : nSlash);
        sName += sPath.substr(nSlash + 1);
    } else {
        sDirectory = pipeDirectory();
        sName += sType + "-" + (sBind == "*" ? KovaString("0.0.0.0") : sBind) + "-" +
                 std::to_string(nPort);
    }
    // The record holds one key=value pair per line, so a newline in the address would break it
    // into a false extra line.
    if (sAddress.find('\n') != KovaString::npos) {
        return;
    }
    // A pid can be used again after its process ends; the start time beside it tells the two
    // processes apart.
    unsigned long long nStart = 0;
    processStartTime(::getpid(), nStart);
    KovaString sContent =
        "address=" + sAddress + "\ntransport=" + sType + "\npid=" + std::to_string(::getpid()) +
        "\nuid=" + std::to_string(::geteuid()) +
        "\nsince=" + std::to_string(static_cast<long long>(std::time(nullptr))) +
        "\nstart=" + std::to_string(nStart) + "\npidns=" + std::to_string(pidNamespace()) + "\n";
    PipeProblem problem;
    if (record.write(sDirectory, sName, sContent, problem) != 0) {
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: no record of the sink: " << problem.sWhat
                    << " (" << problem.nCode << ")" << endrecord;
    }
}

bool isLoopback(const KovaString& sAddress) {
    in_addr address;
    return parseBindAddress(sAddress.c_str(), address) == 0 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace detail
} // namespace KovaNet
