// The kvnet command line: help texts, verbosity, messages and option parsing.
#include "options.hpp"

#include "KovaLogging.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvtool {

namespace {

// What holds for every command: the options taken anywhere on the line, the exit statuses and
// the environment. The general help ends with it.
const char* const kUsageEpilogue =
    "options (anywhere on the line; an option's value after '=' or as the next argument):\n"
    "  -v, --verbose  raise the log level by one (repeatable; KVSUPT_LOG_LEVEL sets it too)\n"
    "  -q, --quiet    no log records and no informational messages; errors are still shown\n"
    "  -h, --help     show this help (after a command: that command's help)\n"
    "  --version      print the version\n"
    "\n"
    "exit status:\n"
    "  0  done (for sink also: ended by SIGINT or SIGTERM)\n"
    "  1  failure (for sink also: the time-out passed before N notifications)\n"
    "  2  usage error\n"
    "\n"
    "environment:\n"
    "  KVNET_PIPE_DIR          directory of the local pipes' socket files (absolute path)\n"
    "  KVSUPT_LOG_LEVEL        log level (records go to standard error)\n"
    "  PXINTF_CALLB_CONN_TYPE  sink transport when --transport is not given\n";

} // namespace

const std::string kUsage =
    std::string(
        "usage: kvnet [-v|-q]... COMMAND [OPTIONS] [ARGS]\n"
        "\n"
        "commands:\n"
        "  sink [--transport pipe|socket|udp] [--name NAME | --port PORT --bind ADDRESS]\n"
        "       [--count N] [--timeout SECONDS] [--json] [--hex] [--stats SECONDS]\n"
        "      run a callback sink with one callback; print its address and handle, then one\n"
        "      line per notification received and per message dropped\n"
        "  list [--dir DIR] [--json] [--clean]\n"
        "      list the sinks of this host from the records they keep in the pipe directory:\n"
        "      address, transport, process, user, since when, live or stale\n"
        "  notify ADDRESS HANDLE [--confirm|--keep] [ID...]\n"
        "  notify ADDRESS HANDLE [--confirm|--keep] [--int N] [--short N] [--long N] [--bool "
        "true|false]\n"
        "         [--string TEXT]...\n"
        "      send one notification per ID (default 0), or one notification whose content is\n"
        "      the typed values in the order given, to a callback address such as\n"
        "      pipe:pxintf1a2b or socket:127.0.0.1:5023; --confirm waits for the sink's answer\n"
        "      to each, --keep sends all over one kept connection\n"
        "  demo\n"
        "      send one notification over each transport to a sink in a child process and show\n"
        "      what travelled\n"
        "  version\n"
        "      print the version\n"
        "\n") +
    kUsageEpilogue;

const std::string kSinkUsage =
    "usage: kvnet sink [--transport pipe|socket|udp] [--name NAME | --port PORT --bind ADDRESS]\n"
    "                  [--count N] [--timeout SECONDS] [--json] [--hex] [--stats SECONDS]\n"
    "Runs a callback sink with one callback. Prints 'address ADDRESS' and 'handle HANDLE',\n"
    "then one line per notification: time (with date, microseconds and UTC offset), address,\n"
    "peer, handle and, for the base content, the id; and one line per message the sink drops,\n"
    "with the reason. At the end the sink's statistics go to standard error (not with -q).\n"
    "  --transport T      pipe (default), socket (TCP) or udp\n"
    "  --name NAME        the pipe name (address pipe:NAME); refused when a live sink has it\n"
    "  --port PORT        a fixed port for socket or udp (0: the system's choice); refused\n"
    "                     when taken, where without it a taken port moves the sink up\n"
    "  --bind ADDRESS     the IPv4 address a socket or udp sink listens on, '*' for all (a\n"
    "                     sink beyond loopback takes notifications from any host reaching it)\n"
    "  --count N          end after N notifications (exit status 0)\n"
    "  --timeout SECONDS  end after SECONDS with exit status 1 (unless --count ended it first)\n"
    "  --json             one JSON object per line instead: first {'time', 'sink': {'address',\n"
    "                     'transport', 'handle'}}; per message 'time' (RFC 3339, UTC),\n"
    "                     'transport', 'address', 'peer' ({'uid', 'pid'} or {'address',\n"
    "                     'port'}), 'handle', 'framed' (true for a framed message, one that\n"
    "                     the sink answers), 'bytes' (hex of the bytes after the handle),\n"
    "                     'id' for the base content, 'dropped' with the reason for a dropped\n"
    "                     message; the statistics as one object {'time', 'statistics':\n"
    "                     {'delivered', 'dropped': {'total', one per reason},\n"
    "                     'bytes_received', 'connections_accepted', 'connections_open',\n"
    "                     'datagrams'}} on standard output\n"
    "  --hex              add each message's bytes after the handle to the plain lines\n"
    "  --stats SECONDS    also print the statistics every SECONDS\n"
    "SIGINT and SIGTERM end it with exit status 0, after the statistics.\n";

const std::string kNotifyUsage =
    "usage: kvnet notify ADDRESS HANDLE [--confirm|--keep] [ID...]\n"
    "       kvnet notify ADDRESS HANDLE [--confirm|--keep] VALUE-OPTION...\n"
    "Sends one notification per ID (default 0) to the callback HANDLE at ADDRESS, for\n"
    "example pipe:pxintf1a2b, socket:127.0.0.1:5023 or udp:127.0.0.1:5023. Given value\n"
    "options instead, sends one notification whose content is those typed values, in the\n"
    "order given (each option repeatable):\n"
    "  --int N           32-bit signed integer\n"
    "  --short N         16-bit signed integer\n"
    "  --long N          long: its low 32 bits travel (-2147483648 to 4294967295)\n"
    "  --bool true|false\n"
    "  --string TEXT\n"
    "A value out of its type's range is a usage error (exit status 2).\n"
    "Delivery (pipe and TCP; a UDP datagram is never confirmed):\n"
    "  --confirm         wait for the sink's answer to each notification and print it; exit\n"
    "                    status 1 when the sink refuses one (a sink that does not answer\n"
    "                    leaves the delivery unconfirmed, exit status 0)\n"
    "  --keep            send all over the address's one kept connection; implies --confirm\n";

const std::string kListUsage =
    "usage: kvnet list [--dir DIR] [--json] [--clean]\n"
    "Lists the sinks of this host, one line each: address, transport, process id, user, since\n"
    "when (UTC) and 'live' or 'stale', from the record each sink keeps beside its socket in the\n"
    "pipe directory (TCP and UDP sinks too) and the socket files there. Nothing is sent to a\n"
    "port; a pipe is tested with one empty connection, as a sink tests a name it claims.\n"
    "  --dir DIR   the directory to list instead of the pipe directory\n"
    "  --json      one JSON object per line: 'address', 'transport', 'pid', 'user', 'uid',\n"
    "              'since', 'state'\n"
    "  --clean     remove the stale sockets and records of the running user (state\n"
    "              'removed'), each under the name's claim; never a live one\n";

const std::string kDemoUsage =
    "usage: kvnet demo\nSends one notification over each transport (pipe, "
    "socket, udp) to a sink in a child process and shows what "
    "travelled.\n";

const std::string kVersionUsage = "usage: kvnet version\nPrints the version of kvnet (and of the "
                                  "library it runs with, when that differs).\n";

namespace {

// -v raises this, -q lowers it; below zero the command is quiet.
int g_nVerbosity = 0;

// Lines from several threads (the sink thread's reports, the main thread's statistics) never
// interleave, and every line goes out at once: other programs read this output through pipes.
std::mutex g_outputMutex;

} // namespace

// Judges the net count, so "-q -v" is not quiet. The counter has no lock: options must be counted
// before other threads start, as runSink does by parsing before it creates the sink.
bool isQuiet() {
    return g_nVerbosity < 0;
}

// Adds the newline itself, so sLine comes without one. The lock spans text, newline and flush,
// which keeps a line whole when the sink thread and the main thread both print.
void writeLine(std::FILE* pStream, const std::string& sLine) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    std::fputs(sLine.c_str(), pStream);
    std::fputc('\n', pStream);
    std::fflush(pStream);
}

// Unlike writeLine it adds no newline; the format must carry it. Shares writeLine's mutex, which
// is not recursive, so neither may be called with it held. Pass ready-made text through "%s", as
// runSink does with its help, so that a percent sign in it is not read as a conversion.
void say(const char* pszFormat, ...) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stdout, pszFormat, args);
    va_end(args);
    std::fflush(stdout);
}

// The format needs no newline, as the hint closes the line. Returning the status lets a command
// write "return usageError(...)"; parseOptions ignores it and reports Parsed::Error instead.
int usageError(const char* pszFormat, ...) {
    std::fprintf(stderr, "kvnet: ");
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stderr, pszFormat, args);
    va_end(args);
    std::fprintf(stderr, " (try 'kvnet --help')\n");
    return 2;
}

bool isHelp(const std::string& s) {
    return s == "-h" || s == "--help";
}

// Leaves nValue untouched on failure, so an option's default survives a bad value. Base 10 is
// fixed: "010" is 10, and "0x10" fails because reading stops at the x.
bool parseInt(const std::string& s, long nMin, long nMax, long& nValue) {
    // strtol reads nothing from an empty text and leaves pEnd at the terminator, so without this
    // test "" would pass as 0 wherever the range includes 0.
    if (s.empty()) {
        return false;
    }
    // strtol sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good number.
    errno = 0;
    char* pEnd = nullptr;
    long n = std::strtol(s.c_str(), &pEnd, 10);
    // A text with no digits fails here too: pEnd then stays at its start, which is not the
    // terminator.
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) {
        return false;
    }
    nValue = n;
    return true;
}

// strerrorname_np is a GNU extension that returns null for a code it does not know. Exception
// codes are passed in here as well, so zero, negative and unknown values must all give a printable
// text.
std::string errnoName(int nCode) {
    const char* psz = nCode > 0 ? strerrorname_np(nCode) : nullptr;
    return psz ? psz : "no errno";
}

// Call it once parsing has counted every option, since it acts on the net count. At zero the
// logger keeps the state it already has.
void applyVerbosity() {
    auto& log = KovaSupport::KovaLogging::getInstance();
    if (g_nVerbosity > 0) {
        // A level counts as the base only while logging is on. With -vv, an active level of 3
        // becomes 5, while a logger that is off starts from 0 and gets 2.
        int nBase = log.isAccessAllowed() ? log.getLogLevel() : 0;
        log.setLogLevel(nBase + g_nVerbosity);
        log.setAccessAllowed(true);
    } else if (g_nVerbosity < 0) {
        log.setAccessAllowed(false);
    }
}

bool isVerbosityOption(const std::string& s) {
    if (s == "--verbose" || s == "--quiet") {
        return true;
    }
    if (s.size() < 2 || s[0] != '-' || (s[1] != 'v' && s[1] != 'q')) {
        return false;
    }
    // Every letter after the dash must be v or q, so "-vqv" is taken whole while "-vx" is left to
    // be reported as an unknown option.
    return s.find_first_not_of("vq", 1) == std::string::npos;
}

// Expects a text that isVerbosityOption accepted: in the short form every letter other than v
// counts as q. "-vvq" adds 1 in total.
void countVerbosity(const std::string& s) {
    if (s == "--verbose") {
        ++g_nVerbosity;
    } else if (s == "--quiet") {
        --g_nVerbosity;
    } else {
        for (std::size_t i = 1; i < s.size(); ++i) {
            g_nVerbosity += s[i] == 'v' ? 1 : -1;
        }
    }
}

// Works left to right and runs each option's apply at once, so effects of earlier options remain
// when a later one fails, and the first help request or error decides the result. Positional
// arguments are appended in their order. On Parsed::Error the message has already been printed,
// and the caller only returns the status.
Parsed parseOptions(const char* pszCommand, const std::vector<std::string>& args,
                    const std::vector<Option>& options, std::vector<std::string>& positional) {
    bool bOptionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A digit after the dash makes it positional, so "-5" can be an ID. "--" does count as an
        // option here and is handled below.
        bool bLooksLikeOption = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
        if (bOptionsEnded || !bLooksLikeOption) {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (isHelp(a)) {
            return Parsed::Help;
        }
        // Tested on the whole argument before any '=' is split off, so "--verbose=1" is not a
        // verbosity option and ends as unknown.
        if (isVerbosityOption(a)) {
            countVerbosity(a);
            continue;
        }
        std::string sName = a;
        std::string sValue;
        bool bInlineValue = false;
        std::size_t nEquals = a.find('=');
        // Only long options split, and at the first '=': "--string=a=b" gives the value "a=b". The
        // flag is kept apart from the value because "--string=" passes an empty one on purpose.
        if (a.compare(0, 2, "--") == 0 && nEquals != std::string::npos) {
            sName = a.substr(0, nEquals);
            sValue = a.substr(nEquals + 1);
            bInlineValue = true;
        }
        const Option* pOption = nullptr;
        for (const Option& option : options) {
            if (sName == option.pszName) {
                pOption = &option;
            }
        }
        if (!pOption) {
            usageError("%s: unknown option '%s'", pszCommand, sName.c_str());
            return Parsed::Error;
        }
        if (!pOption->pszValueName && bInlineValue) {
            usageError("%s: %s takes no value", pszCommand, sName.c_str());
            return Parsed::Error;
        }
        if (pOption->pszValueName && !bInlineValue) {
            if (i + 1 >= args.size()) {
                usageError("%s: %s needs %s", pszCommand, sName.c_str(), pOption->pszValueName);
                return Parsed::Error;
            }
            // Takes the next argument whatever it looks like, so "--int -5" works and "--string
            // --json" sends the text "--json". Advancing i keeps the value from being parsed
            // again.
            sValue = args[++i];
        }
        // A flag's apply gets an empty text. Range and content checks belong to apply; its error
        // text is printed after the command's name.
        std::string sError = pOption->apply(sValue);
        if (!sError.empty()) {
            usageError("%s: %s", pszCommand, sError.c_str());
            return Parsed::Error;
        }
    }
    return Parsed::Ok;
}

int parseCommand(const char* pszCommand, const std::string& sUsage,
                 const std::vector<std::string>& args, const std::vector<Option>& options,
                 std::vector<std::string>& positional) {
    switch (parseOptions(pszCommand, args, options, positional)) {
    case Parsed::Help:
        say("%s", sUsage.c_str());
        return 0;
    case Parsed::Error:
        return 2;
    case Parsed::Ok:
        break;
    }
    return -1;
}

} // namespace kvtool
