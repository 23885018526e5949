// kvnet: run a callback sink, send notifications to one, or show a notification travel over
// every transport. For the operators and developers of the suite.
#include "KovaBufferConnection.hpp"
#include "KovaCallbackContainer.hpp"
#include "KovaCriticalSection.hpp"
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaLogging.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaSinkObserver.hpp"
#include "KovaUDPSocketConnection.hpp"
#include "KovaVersion.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using KovaNet::KovaConnection;
using KovaNet::KovaLibraryCallbackSink;
using KovaNet::KovaNotificationCallback;
using KovaNet::KovaProxyDependent;
using KovaNet::KovaSinkDropReason;
using KovaNet::KovaSinkMessage;
using KovaNet::KovaSinkStatistics;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;

namespace {

// main prints this text for -h or --help given before a command; after a command, parseOptions
// reports Parsed::Help and the command prints its own text instead. The options named here are
// repeated by hand from the option tables in runSink and runNotify, so a change to a table has to
// be made here and in the command's text too.
const char* const kUsage =
    "usage: kvnet [-v|-q]... COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "commands:\n"
    "  sink [--transport pipe|socket|udp] [--count N] [--timeout SECONDS] [--json] [--hex]\n"
    "       [--stats SECONDS]\n"
    "      run a callback sink with one callback; print its address and handle, then one\n"
    "      line per notification received and per message dropped\n"
    "  notify ADDRESS HANDLE [ID...]\n"
    "  notify ADDRESS HANDLE [--int N] [--short N] [--long N] [--bool true|false]\n"
    "         [--string TEXT]...\n"
    "      send one notification per ID (default 0), or one notification whose content is\n"
    "      the typed values in the order given, to a callback address such as\n"
    "      pipe:pxintf1a2b or socket:127.0.0.1:5023\n"
    "  demo\n"
    "      send one notification over each transport to a sink in a child process and show\n"
    "      what travelled\n"
    "  version\n"
    "      print the version\n"
    "\n"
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

// The JSON keys promised here are written out literally in SinkReporter::describe,
// SinkReporter::describeUnobserved, runSink and printStatistics. Other programs parse them, so
// renaming a key changes an interface and not just a message.
const char* const kSinkUsage =
    "usage: kvnet sink [--transport pipe|socket|udp] [--count N] [--timeout SECONDS] [--json]\n"
    "                  [--hex] [--stats SECONDS]\n"
    "Runs a callback sink with one callback. Prints 'address ADDRESS' and 'handle HANDLE',\n"
    "then one line per notification: time (with date, microseconds and UTC offset), address,\n"
    "peer, handle and, for the base content, the id; and one line per message the sink drops,\n"
    "with the reason. At the end the sink's statistics go to standard error (not with -q).\n"
    "  --transport T      pipe (default), socket (TCP) or udp\n"
    "  --count N          end after N notifications (exit status 0)\n"
    "  --timeout SECONDS  end after SECONDS with exit status 1 (unless --count ended it first)\n"
    "  --json             one JSON object per line instead: first {\"sink\": {\"address\",\n"
    "                     \"transport\", \"handle\"}}; per message 'time' (RFC 3339, UTC),\n"
    "                     'transport', 'address', 'peer', 'handle', 'bytes' (hex of the\n"
    "                     bytes after the handle), 'id' for the base content, 'dropped' with\n"
    "                     the reason for a dropped message; the statistics as one object\n"
    "                     {\"statistics\": ...} on standard output\n"
    "  --hex              add each message's bytes after the handle to the plain lines\n"
    "  --stats SECONDS    also print the statistics every SECONDS\n"
    "SIGINT and SIGTERM end it with exit status 0, after the statistics.\n";

// The limits quoted for --long are the bounds that runNotify hands to parseInt. They reach from
// the signed minimum to the unsigned maximum, so -1 and 4294967295 are both accepted and travel as
// the same four bytes, ff ff ff ff.
const char* const kNotifyUsage =
    "usage: kvnet notify ADDRESS HANDLE [ID...]\n"
    "       kvnet notify ADDRESS HANDLE VALUE-OPTION...\n"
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

// -v raises this, -q lowers it; below zero the command is quiet.
int g_nVerbosity = 0;

// Only the net count matters: "-v -q" gives 0 and is not quiet, while "-v -qq" gives -1 and is.
bool isQuiet() {
    return g_nVerbosity < 0;
}

// Lines from several threads (the sink thread's reports, the main thread's statistics) never
// interleave, and every line goes out at once: other programs read this output through pipes.
std::mutex g_outputMutex;

// Takes the line without its newline and adds it under the same lock, so text and line end cannot
// be split by another thread. The flush is needed because stdout is block-buffered when it is a
// pipe, and a reader such as SinkChild::readLine would otherwise wait for a line that sits in this
// process.
void writeLine(std::FILE* pStream, const std::string& sLine) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    std::fputs(sLine.c_str(), pStream);
    std::fputc('\n', pStream);
    std::fflush(pStream);
}

// The format attribute makes the compiler check the arguments against the format string. It has to
// sit on a separate declaration, because GCC does not accept it after the declarator of a
// definition.
void say(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Unlike writeLine this adds no newline, so the caller's format has to end with one. Both take the
// same non-recursive mutex, so neither may be called by code that already holds it.
void say(const char* pszFormat, ...) {
    std::lock_guard<std::mutex> guard(g_outputMutex);
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stdout, pszFormat, args);
    va_end(args);
    std::fflush(stdout);
}

int usageError(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Returns 2, the exit status for usage errors, so that a command can write "return
// usageError(...)". parseOptions ignores the result and returns Parsed::Error, which its callers
// turn into the same 2.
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

// Accepts a whole decimal number from nMin to nMax, both included, and leaves nValue untouched on
// failure. Base 10 is fixed, so "010" is ten and "0x10" is refused.
bool parseInt(const std::string& s, long nMin, long nMax, long& nValue) {
    if (s.empty()) {
        return false;
    }
    // strtol sets errno only when it fails and never clears it, so a value left by an earlier call
    // would make a good number look out of range.
    errno = 0;
    char* pEnd = nullptr;
    long n = std::strtol(s.c_str(), &pEnd, 10);
    // Three different failures meet here: errno catches numbers too large for a long, *pEnd
    // catches trailing text as in "12x", and the comparisons apply the caller's own range.
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) {
        return false;
    }
    nValue = n;
    return true;
}

// Turns an error code into its symbolic name, for example EINVAL. Zero, negative codes and numbers
// the C library has no name for come back as "no errno", so the result can go into a message
// without a null check.
std::string errnoName(int nCode) {
    const char* psz = nCode > 0 ? strerrorname_np(nCode) : nullptr;
    return psz ? psz : "no errno";
}

void printVersion() {
    // The macro is fixed when this program is compiled, while the function answers for the library
    // loaded at run time. They can differ when the shared library is replaced on its own, and then
    // both numbers are printed.
    const char* pszLibrary = KovaNet::getLibraryVersion();
    if (std::strcmp(pszLibrary, KVNET_VERSION_STRING) == 0) {
        say("kvnet %s\n", KVNET_VERSION_STRING);
    } else {
        say("kvnet %s (built with the libkvnet %s headers, running with libkvnet %s)\n",
            KVNET_VERSION_STRING, KVNET_VERSION_STRING, pszLibrary);
    }
}

// -v raises the log level above what KVSUPT_LOG_LEVEL gave; -q turns records off.
void applyVerbosity() {
    // Has to run after parseOptions, because -v and -q may also follow the command and are still
    // being counted until then. When logging is off the stored level is ignored and counting
    // starts at 0: with access off -vv gives level 2, with access on at level 5 it gives 7.
    auto& log = KovaSupport::KovaLogging::getInstance();
    if (g_nVerbosity > 0) {
        int nBase = log.isAccessAllowed() ? log.getLogLevel() : 0;
        log.setLogLevel(nBase + g_nVerbosity);
        log.setAccessAllowed(true);
    } else if (g_nVerbosity < 0) {
        log.setAccessAllowed(false);
    }
}

// ---- option parsing ------------------------------------------------------------------------

// One option of a command. A flag has no value name; an option with one takes "--opt VALUE"
// or "--opt=VALUE". apply returns an error text for a usage error, or an empty text.
struct Option {
    // Compared for exact equality with the argument, so it includes the leading dashes and
    // abbreviations are not recognised.
    const char* pszName;
    // Null marks a flag. Otherwise the text doubles as the hint in the error for a missing value,
    // as in "--count needs N".
    const char* pszValueName;
    // Called once for each occurrence, in command-line order, with an empty text for a flag.
    // runNotify relies on that order to build the content; for options that store a single value,
    // the last occurrence wins.
    std::function<std::string(const std::string&)> apply;
};

// Error means that the message has already been printed, so the caller only has to return 2. With
// Help nothing has been printed yet, and the caller shows its own text.
enum class Parsed { Ok, Help, Error };

// Accepts the long names and bundles that mix the two letters, such as "-vvq". A lone "-" is too
// short, and "-vx" is rejected because a character outside "vq" follows the dash.
bool isVerbosityOption(const std::string& s) {
    if (s == "--verbose" || s == "--quiet") {
        return true;
    }
    if (s.size() < 2 || s[0] != '-' || (s[1] != 'v' && s[1] != 'q')) {
        return false;
    }
    return s.find_first_not_of("vq", 1) == std::string::npos;
}

// Expects an argument that isVerbosityOption accepted: in a bundle each character after the dash
// that is not 'v' counts as a 'q'. "-vvq" therefore adds 1 in total.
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

// Options in any order between the positional arguments; "-v", "-q" and "-h" everywhere; a
// lone "-" or a negative number is positional; "--" ends the options.
Parsed parseOptions(const char* pszCommand, const std::vector<std::string>& args,
                    const std::vector<Option>& options, std::vector<std::string>& positional) {
    bool bOptionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A dash followed by a digit is taken as a number, so that "notify ADDRESS HANDLE -5"
        // sends id -5. The size test keeps a lone "-" positional, while "--" still counts as an
        // option here and is handled just below.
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
            // Help wins at once and the arguments after it are not examined, so a mistake further
            // along the line is not reported. An earlier mistake has already ended the parse with
            // Parsed::Error.
            return Parsed::Help;
        }
        if (isVerbosityOption(a)) {
            countVerbosity(a);
            continue;
        }
        std::string sName = a;
        std::string sValue;
        bool bInlineValue = false;
        std::size_t nEquals = a.find('=');
        // Only long options take an inline value, and the split is at the first '=' alone:
        // "--string=a=b" gives the value "a=b". "--string=" gives an empty value, which
        // bInlineValue keeps apart from a missing one.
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
            // The next argument is taken whatever it looks like, so "--string -v" sends the text
            // "-v" and does not raise the log level. Advancing i keeps the loop from reading the
            // value a second time as an argument.
            sValue = args[++i];
        }
        std::string sError = pOption->apply(sValue);
        if (!sError.empty()) {
            usageError("%s: %s", pszCommand, sError.c_str());
            return Parsed::Error;
        }
    }
    return Parsed::Ok;
}

// ---- formatting ----------------------------------------------------------------------------

// RFC 3339 with microseconds: UTC ("...Z") or local time with its offset ("...+01:00").
std::string timestamp(bool bUtc) {
    // The clock is read once and both the seconds and the microseconds come from that reading. Two
    // readings could straddle a second boundary and produce a time that is almost a second off.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    if (bUtc) {
        gmtime_r(&ts.tv_sec, &tmNow);
    } else {
        localtime_r(&ts.tv_sec, &tmNow);
    }
    char szZone[48] = "Z";
    if (!bUtc) {
        // The offset is held in minutes and its sign is taken off first, because dividing a
        // negative number would put a minus sign in both halves. An offset of -12600 seconds
        // becomes -210 minutes, then '-' with 210, and prints as "-03:30".
        long nOffset = tmNow.tm_gmtoff / 60;
        char cSign = nOffset < 0 ? '-' : '+';
        nOffset = nOffset < 0 ? -nOffset : nOffset;
        std::snprintf(szZone, sizeof szZone, "%c%02ld:%02ld", cSign, nOffset / 60, nOffset % 60);
    }
    char sz[128];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%s", tmNow.tm_year + 1900,
                  tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec,
                  ts.tv_nsec / 1000, szZone);
    return sz;
}

std::string toHex(const std::string& sBytes, bool bSpaced) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < sBytes.size(); ++i) {
        if (bSpaced && i > 0) {
            s += ' ';
        }
        // Where char is signed, a byte such as 0xfe would be negative and the shift would give a
        // negative index into kDigits. As unsigned it splits into 15 and 14 and prints "fe".
        unsigned char c = static_cast<unsigned char>(sBytes[i]);
        s += kDigits[c >> 4];
        s += kDigits[c & 0x0f];
    }
    return s;
}

// The length of the well-formed UTF-8 sequence at p (at most nLeft bytes), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t nLeft) {
    std::size_t n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (n == 0 || n > nLeft || p[0] >= 0xf8) {
        return 0;
    }
    // The lead byte has fixed the length by now and nLeft has been checked, so these reads stay
    // inside the string. Each following byte must have the form 10xxxxxx: e2 82 ac passes with
    // length 3, while e2 41 fails at its second byte.
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
    }
    // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF.
    if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) ||
        (p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90)) {
        return 0;
    }
    return n;
}

// A JSON string: quotes, backslashes and control characters escaped; a byte that is not part
// of well-formed UTF-8 becomes the code point of the same number, so the line stays valid.
std::string jsonString(const std::string& s) {
    std::string sOut = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    // The loop header has no increment because a step can cover several bytes. The branch for
    // bytes from 0x80 up advances i itself and continues; the other branches fall through to the
    // single ++i at the end.
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            sOut += '\\';
            sOut += static_cast<char>(c);
        } else if (c == '\n') {
            sOut += "\\n";
        } else if (c == '\t') {
            sOut += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\u%04x", c);
            sOut += sz;
        } else if (c >= 0x80) {
            std::size_t n = utf8Length(p + i, s.size() - i);
            if (n == 0) {
                char sz[8];
                std::snprintf(sz, sizeof sz, "\\u%04x", c);
                sOut += sz;
                ++i;
            } else {
                sOut.append(s, i, n);
                i += n;
            }
            continue;
        } else {
            sOut += static_cast<char>(c);
        }
        ++i;
    }
    return sOut + "\"";
}

// The directory the local pipes use, as the library computes it.
std::string pipeDirectory() {
    return KovaNet::KovaPipeServer::getFullPipeName("");
}

bool isDirectory(const std::string& sPath) {
    struct stat st;
    return ::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- sink ----------------------------------------------------------------------------------

struct SinkOptions {
    // Empty means that --transport was not given, in which case the environment variable decides.
    std::string sTransport;
    // Zero stands for "not given" in this and the next two fields. The option parser refuses 0 as
    // a value, so the two cannot be confused.
    long nCount = 0;
    long nTimeout = 0;
    long nStatsEvery = 0;
    bool bJson = false;
    bool bHex = false;
};

// The id of the base content: exactly one typed long, whose last four bytes are zero; read
// as receiveLong reads it, unsigned.
bool baseContentId(const std::string& sBytes, uint32_t& nId) {
    // Recognition is by shape alone. Other content with the same bytes is also shown with an id:
    // "--int 5 --int 0" travels as 00 00 00 05 00 00 00 00 and is reported as id=5.
    if (sBytes.size() != 8 || sBytes.compare(4, 4, std::string(4, '\0')) != 0) {
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sBytes.data());
    // The first four bytes are the value, most significant first: 00 00 01 02 gives 258. The casts
    // come before the shifts because an unsigned char is promoted to int, where shifting a byte of
    // 0x80 or more by 24 would reach the sign bit.
    nId = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return true;
}

// Prints what the sink's observer reports: each message taken, as it is about to reach the
// callback, and each message dropped. Runs on the sink thread.
class SinkReporter : public KovaNet::KovaSinkObserver {
public:
    // Keeps a reference to the options and a bare descriptor number and owns neither. Both have to
    // stay valid as long as a sink can still report here; runSink closes the descriptor after the
    // sink is gone.
    SinkReporter(const SinkOptions& options, long nCount, int nDoneFd)
        : m_options(options), m_nCount(nCount), m_nDoneFd(nDoneFd) {}

    // Call this before the reporter is registered as the observer. describe reads the address
    // without a lock, as the fallback for messages that carry none of their own.
    void setAddress(const std::string& sAddress) { m_sAddress = sAddress; }

    void messageTaken(const KovaSinkMessage& message) override {
        // Tells ReportingCallback that this message has its line already. Without the flag a
        // message would be printed twice, once here and once from the callback.
        m_bTaken = true;
        writeLine(stdout, describe(message, nullptr));
    }

    void messageDropped(const KovaSinkMessage& message, KovaSinkDropReason eReason) override {
        writeLine(stdout, describe(message, &eReason));
    }

    // True once for each message that the observer has shown (messageTaken), false for one
    // that a sink without an observer handed straight to the callback.
    bool takeShown() { return m_bTaken.exchange(false); }

    // A message that no observer showed: what the callback read of it, handle and id.
    void showUnobserved(uint32_t nHandle, bool bHasId, uint32_t nId) {
        writeLine(stdout, describeUnobserved(nHandle, bHasId, nId));
    }

    // The callback ran for a message; ends the sink after --count of them.
    void delivered() {
        // With --count absent the first test fails and nothing is counted. The comparison is for
        // equality, so the main thread is signalled once, at exactly the Nth callback, even if
        // more notifications arrive before the sink has closed.
        if (m_nCount > 0 && ++m_nSeen == m_nCount) {
            // An eventfd takes writes of exactly eight bytes. The value is not read back; being
            // non-zero, it makes the descriptor readable and wakes the poll in runSink.
            uint64_t one = 1;
            if (::write(m_nDoneFd, &one, sizeof one) < 0) {
                // The main thread also ends at its time-out; nothing more to do here.
            }
        }
    }

private:
    std::string transportOf(const std::string& sAddress) const {
        return sAddress.substr(0, sAddress.find(':'));
    }

    // Builds the line for both kinds of report: pReason is null for a message that was taken and
    // points to the reason for one that was dropped. It only composes text; writeLine takes the
    // output lock afterwards.
    std::string describe(const KovaSinkMessage& message, const KovaSinkDropReason* pReason) {
        std::string sAddress = message.sAddress.empty() ? m_sAddress : message.sAddress;
        std::string sTransport =
            message.sTransport.empty() ? transportOf(sAddress) : message.sTransport;
        uint32_t nId = 0;
        bool bHasId = baseContentId(message.sBytes, nId);
        std::string s;
        // Keys that do not apply are left out instead of being set to null, except "peer", which
        // is present in each of these lines. A reader has to test for "handle", "id", "dropped"
        // and "framed" before using them.
        if (m_options.bJson) {
            s = "{\"time\":" + jsonString(timestamp(true)) +
                ",\"transport\":" + jsonString(sTransport) +
                ",\"address\":" + jsonString(sAddress) + ",\"peer\":" + jsonPeer(message);
            if (pReason) {
                s += ",\"dropped\":" + jsonString(KovaNet::toString(*pReason));
            }
            if (message.bHasHandle) {
                s += ",\"handle\":" + std::to_string(message.nHandle);
            }
            if (message.bFramed) {
                s += ",\"framed\":true";
            }
            s += ",\"bytes\":" + jsonString(toHex(message.sBytes, false));
            if (bHasId) {
                s += ",\"id\":" + std::to_string(nId);
            }
            return s + "}";
        }
        // demoTransport searches this line for "handle=H id=N", so those two fields must stay next
        // to each other, in this order and with a single space between them.
        s = timestamp(false) + " " + sAddress + " from " +
            (message.sPeer.empty() ? std::string("unknown peer") : message.sPeer);
        if (pReason) {
            s += std::string(" DROPPED (") + KovaNet::toString(*pReason) + ")";
        }
        if (message.bHasHandle) {
            s += " handle=" + std::to_string(message.nHandle);
        }
        if (bHasId) {
            s += " id=" + std::to_string(nId);
        }
        if (m_options.bHex) {
            s += " bytes=" + toHex(message.sBytes, true);
        } else if (!bHasId) {
            s += " content=" + std::to_string(message.sBytes.size()) + " bytes";
        }
        return s;
    }

    static std::string jsonPeer(const KovaSinkMessage& message) {
        // Negative numbers mean that the credentials are not known. One known value is enough for
        // this form, and the other is then printed as it is. A network address is tried next, and
        // null is left when neither is available.
        if (message.nPeerUid >= 0 || message.nPeerPid >= 0) {
            return "{\"uid\":" + std::to_string(message.nPeerUid) +
                   ",\"pid\":" + std::to_string(message.nPeerPid) + "}";
        }
        if (!message.sPeerAddress.empty()) {
            return "{\"address\":" + jsonString(message.sPeerAddress) +
                   ",\"port\":" + std::to_string(message.nPeerPort) + "}";
        }
        return "null";
    }

    std::string describeUnobserved(uint32_t nHandle, bool bHasId, uint32_t nId) {
        std::string s;
        if (m_options.bJson) {
            // This path knows only what the callback itself saw, so the object has no "peer" and
            // no "bytes" key, unlike the one from describe.
            s = "{\"time\":" + jsonString(timestamp(true)) +
                ",\"transport\":" + jsonString(transportOf(m_sAddress)) +
                ",\"address\":" + jsonString(m_sAddress) + ",\"handle\":" + std::to_string(nHandle);
            if (bHasId) {
                s += ",\"id\":" + std::to_string(nId);
            }
            return s + "}";
        }
        s = timestamp(false) + " " + m_sAddress + " handle=" + std::to_string(nHandle);
        return s + (bHasId ? " id=" + std::to_string(nId) : std::string(" id unreadable"));
    }

    const SinkOptions& m_options;
    std::string m_sAddress;
    long m_nCount;
    int m_nDoneFd;
    long m_nSeen = 0;
    // Set in messageTaken and consumed in takeShown, which links the observer's report to the
    // callback that follows it.
    std::atomic<bool> m_bTaken{false};
};

// The sink's one callback: hands each notification to the reporter.
class ReportingCallback : public KovaNotificationCallback {
public:
    ReportingCallback(int nId, SinkReporter& reporter)
        : KovaNotificationCallback(nId), m_reporter(reporter) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        // Normally the observer has printed the message and the content is left unread here. Only
        // when it has not does the callback read the id itself and have the reporter print a line.
        if (!m_reporter.takeShown()) {
            bool bHasId = false;
            uint32_t nId = 0;
            try {
                // receiveLong gives the low 32 bits back unsigned, so id -1 arrives as 4294967295
                // and fits the cast without loss.
                nId = static_cast<uint32_t>(spConnection->receiveLong());
                bHasId = true;
            } catch (const KovaException&) {
                // Content that ends within eight bytes: shown without an id.
            }
            m_reporter.showUnobserved(static_cast<uint32_t>(getId()), bHasId, nId);
        }
        // Counted on both paths, shown or not, and after the line has been written. The run
        // therefore cannot end on --count before the last notification is printed.
        m_reporter.delivered();
    }

private:
    SinkReporter& m_reporter;
};

// "dropped_unknown_handle"-like names for JSON, from the reasons' texts.
std::string jsonKey(const char* pszText) {
    // The reason texts contain spaces, which are replaced so that the key can be used as a plain
    // field name: "unknown handle" becomes "unknown_handle".
    std::string s = pszText;
    for (char& c : s) {
        if (c == ' ') {
            c = '_';
        }
    }
    return s;
}

void printStatistics(const KovaSinkStatistics& stats, bool bJson) {
    uint64_t nDropped = 0;
    std::string sReasons;
    std::string sJsonReasons;
    // Walks the reasons by number, so the enumerators have to run from 0 to the count without
    // gaps. The JSON text lists each reason even at zero, to give readers a fixed set of keys; the
    // plain text names only those that occurred.
    for (int i = 0; i < KovaNet::kKovaSinkDropReasonCount; ++i) {
        auto eReason = static_cast<KovaSinkDropReason>(i);
        uint64_t n = stats.dropped(eReason);
        nDropped += n;
        // Each entry starts with its comma because the list is placed directly after "total" in
        // the object, which also keeps the result valid for an empty list.
        sJsonReasons += ",\"" + jsonKey(KovaNet::toString(eReason)) + "\":" + std::to_string(n);
        if (n > 0) {
            sReasons += std::string(sReasons.empty() ? " (" : ", ") + KovaNet::toString(eReason) +
                        " " + std::to_string(n);
        }
    }
    if (!sReasons.empty()) {
        sReasons += ")";
    }
    if (bJson) {
        writeLine(stdout,
                  "{\"time\":" + jsonString(timestamp(true)) +
                      ",\"statistics\":{\"delivered\":" + std::to_string(stats.nDelivered) +
                      ",\"dropped\":{\"total\":" + std::to_string(nDropped) + sJsonReasons +
                      "},\"bytes_received\":" + std::to_string(stats.nBytesReceived) +
                      ",\"connections_accepted\":" + std::to_string(stats.nConnectionsAccepted) +
                      ",\"connections_open\":" + std::to_string(stats.nConnectionsOpen) +
                      ",\"datagrams\":" + std::to_string(stats.nDatagrams) + "}}");
        return;
    }
    // The plain figures go to standard error, so that standard output carries nothing but the
    // address, the handle and the message lines. In JSON mode they join the other objects on
    // standard output.
    writeLine(stderr, "kvnet sink: statistics: delivered " + std::to_string(stats.nDelivered) +
                          ", dropped " + std::to_string(nDropped) + sReasons + ", received " +
                          std::to_string(stats.nBytesReceived) + " bytes in " +
                          std::to_string(stats.nConnectionsAccepted) + " connections and " +
                          std::to_string(stats.nDatagrams) + " datagrams, " +
                          std::to_string(stats.nConnectionsOpen) + " connections open");
}

int runSink(const std::vector<std::string>& args) {
    SinkOptions opts;
    // Makes the apply function for a numeric option. The result refers to a field of opts, which
    // is declared before the option table and so outlives it. The lower limit of 1 keeps 0 free to
    // mean "not given".
    auto positive = [](long& nTarget, long nMax, const char* pszError) {
        return [&nTarget, nMax, pszError](const std::string& s) {
            return parseInt(s, 1, nMax, nTarget) ? std::string() : std::string(pszError);
        };
    };
    const std::vector<Option> options = {
        {"--transport", "pipe|socket|udp",
         [&](const std::string& s) {
             opts.sTransport = s;
             return s == "pipe" || s == "socket" || s == "udp" ? std::string()
                                                               : "unknown transport '" + s + "'";
         }},
        {"--count", "N", positive(opts.nCount, 1000000000L, "--count needs a positive number")},
        {"--timeout", "SECONDS",
         positive(opts.nTimeout, 86400L * 365, "--timeout needs a positive number of seconds")},
        {"--stats", "SECONDS",
         positive(opts.nStatsEvery, 86400L * 365, "--stats needs a positive number of seconds")},
        {"--json", nullptr,
         [&](const std::string&) {
             opts.bJson = true;
             return std::string();
         }},
        {"--hex", nullptr,
         [&](const std::string&) {
             opts.bHex = true;
             return std::string();
         }},
    };
    std::vector<std::string> positional;
    switch (parseOptions("sink", args, options, positional)) {
    case Parsed::Help:
        say("%s", kSinkUsage);
        return 0;
    case Parsed::Error:
        return 2;
    case Parsed::Ok:
        break;
    }
    if (!positional.empty()) {
        return usageError("sink: unexpected argument '%s'", positional[0].c_str());
    }
    applyVerbosity();
    if (!opts.sTransport.empty()) {
        // The choice is passed on through the environment, so this has to happen before the sink
        // object is created. The last argument makes the option override a value that was already
        // set.
        setenv("PXINTF_CALLB_CONN_TYPE", opts.sTransport.c_str(), 1);
    }
    const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
    std::string sType = pszType ? pszType : "";
    // An unset variable or any value other than these two counts as the pipe transport here.
    // Checking the directory now gives a message that says what to do, before any descriptor is
    // opened.
    if (sType != "socket" && sType != "udp") {
        std::string sDir = pipeDirectory();
        if (!isDirectory(sDir)) {
            std::fprintf(stderr,
                         "kvnet sink: the pipe directory %s does not exist (create it, not "
                         "writable by others, or set KVNET_PIPE_DIR to another directory)\n",
                         sDir.c_str());
            return 1;
        }
    }

    // Ctrl-C and SIGTERM are taken by the main thread only: blocked before the sink thread
    // starts, which inherits the mask, and read from a signalfd below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking also stops the default action, which would end the process at once without the
    // final statistics. A signalfd delivers only signals that are blocked, so the mask has to be
    // in place as well as the descriptor.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int nSignalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    int nDoneFd = eventfd(0, EFD_CLOEXEC);
    if (nSignalFd < 0 || nDoneFd < 0) {
        // Printed before the clean-up below, since a call to close may change errno. Either
        // descriptor may be the one that failed, so each is tested before it is closed.
        std::fprintf(stderr, "kvnet sink: cannot set up signal handling: %s\n",
                     std::strerror(errno));
        if (nSignalFd >= 0) {
            ::close(nSignalFd);
        }
        if (nDoneFd >= 0) {
            ::close(nDoneFd);
        }
        return 1;
    }

    // Stays 0 when the run ends by --count or by a signal; the time-out and a KovaException set it
    // to 1.
    int nExit = 0;
    // The plain statistics are informational (standard error); JSON consumers always get them.
    bool bFinalStats = opts.bJson || opts.nStatsEvery > 0 || !isQuiet();
    // Declared before the sink, so that it outlives the sink that reports to it: messages the
    // sink drops while it closes are still shown.
    SinkReporter reporter(opts, opts.nCount, nDoneFd);
    try {
        // Scoped to the try block, so the sink is destroyed before the two descriptors are closed
        // below. A callback that still runs during the shutdown can then write to nDoneFd without
        // hitting a closed or reused number.
        KovaLibraryCallbackSink sink("kvnet");
        // The address goes in before the observer is set, and the observer is set before the
        // callback is registered. The first message that reaches the callback therefore already
        // has a reporter with an address.
        reporter.setAddress(sink.getCallbackAddress());
        sink.setObserver(&reporter);
        auto& registry = sink.getCallbackContainer();
        int nHandle = registry.getNewId();
        registry.add(new ReportingCallback(nHandle, reporter));
        std::string sAddress = sink.getCallbackAddress();
        if (opts.bJson) {
            // Every line of --json is one object, this one included.
            writeLine(stdout,
                      "{\"time\":" + jsonString(timestamp(true)) +
                          ",\"sink\":{\"address\":" + jsonString(sAddress) +
                          ",\"transport\":" + jsonString(sAddress.substr(0, sAddress.find(':'))) +
                          ",\"handle\":" + std::to_string(nHandle) + "}}");
        } else {
            // SinkChild's user, demoTransport, reads these as the first two lines and checks the
            // prefixes "address " and "handle ", so their order and wording are an interface.
            say("address %s\n", sAddress.c_str());
            say("handle %d\n", nHandle);
        }

        struct pollfd fds[2] = {{nSignalFd, POLLIN, 0}, {nDoneFd, POLLIN, 0}};
        auto now = std::chrono::steady_clock::now();
        // Both times are computed even when the options are absent and then equal the start time.
        // Each use below therefore tests first that the option is above zero.
        auto deadline = now + std::chrono::seconds(opts.nTimeout);
        auto nextStats = now + std::chrono::seconds(opts.nStatsEvery);
        for (;;) {
            // The nearest of the time-out and the next statistics; -1 when neither is set.
            long long nWait = -1;
            now = std::chrono::steady_clock::now();
            auto msUntil = [&](std::chrono::steady_clock::time_point t) {
                // The result is rounded down to whole milliseconds, so poll may return slightly
                // early; the loop then finds nothing due and goes round again. A time already past
                // gives 0, because a negative value would make poll wait without limit.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
                return ms > 0 ? static_cast<long long>(ms) : 0LL;
            };
            if (opts.nTimeout > 0) {
                nWait = msUntil(deadline);
            }
            // With --timeout 10 and --stats 3 the waits are about 3000 ms three times and then
            // about 1000 ms, when the time-out has become the nearer of the two.
            if (opts.nStatsEvery > 0 && (nWait < 0 || msUntil(nextStats) < nWait)) {
                nWait = msUntil(nextStats);
            }
            int rc = poll(fds, 2, static_cast<int>(nWait));
            if (rc < 0 && errno == EINTR) {
                // The remaining time is worked out afresh at the top of the loop, so interruptions
                // do not lengthen the wait.
                continue;
            }
            // Looked at before the clock: if the last counted notification and the time-out fall
            // together, the run ends with status 0. Neither descriptor is read, because one
            // wake-up is enough to leave the loop.
            if (rc < 0 || (fds[0].revents & POLLIN) || (fds[1].revents & POLLIN)) {
                break;
            }
            now = std::chrono::steady_clock::now();
            if (opts.nTimeout > 0 && now >= deadline) {
                std::fprintf(stderr, "kvnet sink: time-out after %ld s\n", opts.nTimeout);
                nExit = 1;
                break;
            }
            if (opts.nStatsEvery > 0 && now >= nextStats) {
                printStatistics(sink.getStatistics(), opts.bJson);
                // Steps from the time that was due and not from now, so small delays do not add
                // up. After a long stall the missed reports follow one another without waiting.
                nextStats += std::chrono::seconds(opts.nStatsEvery);
            }
        }
        if (bFinalStats) {
            // A delivery is counted before the sink lets go of the registry lock, so once the
            // lock is ours the last callback that ended the run is in the figures.
            KovaSupport::KovaCriticalSection lock(registry.mutex(), true);
            printStatistics(sink.getStatistics(), opts.bJson);
        }
    } catch (const KovaException& e) {
        std::fprintf(stderr, "kvnet sink: %s (%s %d)\n", e.getText().c_str(),
                     errnoName(e.getCode()).c_str(), e.getCode());
        nExit = 1;
    }
    ::close(nDoneFd);
    ::close(nSignalFd);
    return nExit;
}

// ---- notify --------------------------------------------------------------------------------

bool hasKnownType(const std::string& sAddress) {
    // The colon is part of each prefix, so a bare "pipe" or a misspelt type is refused. This tests
    // the type alone; whether an endpoint follows it is found out later, when the message is sent.
    for (const char* pszType : {"pipe:", "socket:", "udp:", "ssl:"}) {
        if (sAddress.compare(0, std::strlen(pszType), pszType) == 0) {
            return true;
        }
    }
    return false;
}

// One typed value of a notification's content.
struct TypedValue {
    enum Kind { Int, Short, Long, Bool, String } eKind;
    // Holds the number for the integer kinds and 0 or 1 for Bool. A String leaves it at 0 and uses
    // sText.
    long nValue;
    std::string sText;
};

void writeValues(KovaConnection& connection, const std::vector<TypedValue>& values) {
    // The argument's type selects the transfer overload and with it the width on the wire, so the
    // casts matter: a short takes two bytes, an int four and a long eight. A short -2 followed by
    // the string "abc" travels as ff fe 00 00 00 03 61 62 63.
    for (const TypedValue& value : values) {
        switch (value.eKind) {
        case TypedValue::Int:
            connection.transfer(static_cast<int>(value.nValue));
            break;
        case TypedValue::Short:
            connection.transfer(static_cast<short>(value.nValue));
            break;
        case TypedValue::Long:
            connection.transfer(value.nValue);
            break;
        case TypedValue::Bool:
            connection.transfer(value.nValue != 0);
            break;
        case TypedValue::String:
            connection.transfer(KovaString(value.sText));
            break;
        }
    }
}

// A proxy that sends the given typed values as the content, or the base content without any.
class ContentProxy : public KovaProxyDependent {
public:
    ContentProxy(const std::string& sAddress, long nHandle, const std::vector<TypedValue>& values)
        : KovaProxyDependent(sAddress, nHandle), m_values(values) {}

    void addContent(KovaConnection& connection,
                    const KovaSupport::KovaNotification& notification) override {
        // With no typed values the base class writes its own content, so one proxy class serves
        // both forms of the command. Otherwise the notification's id is not sent at all.
        if (m_values.empty()) {
            KovaProxyDependent::addContent(connection, notification);
        } else {
            writeValues(connection, m_values);
        }
    }

private:
    // A reference to the caller's list, which has to outlive the proxy. In runNotify the list is
    // declared first and is complete before the proxy is made.
    const std::vector<TypedValue>& m_values;
};

// The notification message, as remoteNotify sends it over UDP.
bool sendDatagram(const std::string& sAddress, long nHandle, int nId,
                  const std::vector<TypedValue>& values) {
    // The two parse failures are thrown as different types on purpose. runNotify reports the
    // missing endpoint through its std::exception handler as an incomplete address, and the bad
    // port through its KovaException handler with EINVAL.
    KovaNet::KovaCallbackAddress address = KovaProxyDependent::parseCallbackAddress(sAddress);
    if (address.m_bTooShort) {
        throw std::out_of_range("no endpoint after the type");
    }
    if (!address.m_bPortValid) {
        throw KovaException("the port of " + sAddress + " is not a number from 1 to 65535.",
                            EINVAL);
    }
    KovaNet::KovaUDPSocketConnection datagram(address.m_sHost, address.m_nPort, false);
    // A notification never goes to a broadcast or multicast address.
    datagram.setBroadcast(false);
    // The handle comes first and the content directly after it, with nothing in between. Without
    // typed values that makes two longs, 16 bytes in total.
    datagram.transfer(nHandle);
    if (values.empty()) {
        datagram.transfer(static_cast<long>(nId));
    } else {
        writeValues(datagram, values);
    }
    return datagram.transmit();
}

// The size of the content in bytes, for the report.
std::size_t contentSize(const std::vector<TypedValue>& values) {
    // Measures by encoding the values into memory with the same writeValues that is used for
    // sending, so the figure follows the real encoding. It is called with at least one value; the
    // handle is not included.
    KovaNet::KovaBufferConnection buffer;
    writeValues(buffer, values);
    return static_cast<std::size_t>(buffer.size());
}

int runNotify(const std::vector<std::string>& args) {
    std::vector<TypedValue> values;
    // Makes the apply function for one integer kind. Out of range input is refused here, so
    // writeValues can narrow the number without loss: "--short 40000" gives "'40000' is not a
    // short (-32768 to 32767)".
    auto value = [&values](TypedValue::Kind eKind, long nMin, long nMax, const char* pszType) {
        return [&values, eKind, nMin, nMax, pszType](const std::string& s) {
            long n = 0;
            if (!parseInt(s, nMin, nMax, n)) {
                return "'" + s + "' is not " + pszType + " (" + std::to_string(nMin) + " to " +
                       std::to_string(nMax) + ")";
            }
            values.push_back({eKind, n, std::string()});
            return std::string();
        };
    };
    bool bConfirm = false;
    bool bKeep = false;
    const std::vector<Option> options = {
        {"--confirm", nullptr,
         [&](const std::string&) {
             bConfirm = true;
             return std::string();
         }},
        {"--keep", nullptr,
         [&](const std::string&) {
             // Sets both flags, since --keep implies --confirm. The code below tests bConfirm
             // alone for how failures are handled and uses bKeep only to choose the delivery mode.
             bConfirm = bKeep = true;
             return std::string();
         }},
        {"--int", "N", value(TypedValue::Int, -2147483648L, 2147483647L, "an int")},
        {"--short", "N", value(TypedValue::Short, -32768, 32767, "a short")},
        // A long travels as its low 32 bits, which the receiver reads back unsigned.
        {"--long", "N", value(TypedValue::Long, -2147483648L, 4294967295L, "a long")},
        {"--bool", "true|false",
         [&](const std::string& s) {
             if (s != "true" && s != "false") {
                 return "'" + s + "' is not a bool (true or false)";
             }
             values.push_back({TypedValue::Bool, s == "true", std::string()});
             return std::string();
         }},
        {"--string", "TEXT",
         [&](const std::string& s) {
             values.push_back({TypedValue::String, 0, s});
             return std::string();
         }},
    };
    std::vector<std::string> positional;
    switch (parseOptions("notify", args, options, positional)) {
    case Parsed::Help:
        say("%s", kNotifyUsage);
        return 0;
    case Parsed::Error:
        return 2;
    case Parsed::Ok:
        break;
    }
    if (positional.size() < 2) {
        return usageError("notify: needs an ADDRESS and a HANDLE");
    }
    const std::string& sAddress = positional[0];
    long nHandle = 0;
    // The range covers a handle written as signed or as unsigned, since both have the same low 32
    // bits. The sink prints it signed in its "handle" line and unsigned in the message lines.
    if (!parseInt(positional[1], -2147483648L, 4294967295L, nHandle)) {
        return usageError("notify: HANDLE must be a number");
    }
    std::vector<long> ids;
    for (std::size_t i = 2; i < positional.size(); ++i) {
        long nId = 0;
        if (!parseInt(positional[i], -2147483648L, 2147483647L, nId)) {
            return usageError("notify: ID '%s' is not a number", positional[i].c_str());
        }
        ids.push_back(nId);
    }
    if (!ids.empty() && !values.empty()) {
        return usageError("notify: give IDs or typed values, not both");
    }
    // The placeholder makes the loop below run exactly once. It is the default id when nothing
    // else was given; with typed values it only drives the loop and does not reach the content.
    if (ids.empty()) {
        ids.push_back(0);
    }
    applyVerbosity();
    if (!hasKnownType(sAddress)) {
        std::fprintf(stderr,
                     "kvnet notify: '%s' is not a callback address (pipe:, socket:, udp: or "
                     "ssl: followed by the endpoint)\n",
                     sAddress.c_str());
        return 1;
    }
    bool bUdp = sAddress.compare(0, 4, "udp:") == 0;
    KovaSmartPointer<ContentProxy> spProxy(new ContentProxy(sAddress, nHandle, values));
    if (bConfirm) {
        spProxy->setDelivery(bKeep ? KovaProxyDependent::DeliveryKept
                                   : KovaProxyDependent::DeliveryConfirmed);
    }
    int nExit = 0;
    for (long nId : ids) {
        // Names what is sent, for the messages below: "id 5", or "2 values (9 bytes)" for --short
        // -2 with --string abc.
        std::string sWhat = values.empty() ? "id " + std::to_string(nId)
                                           : std::to_string(values.size()) + " values (" +
                                                 std::to_string(contentSize(values)) + " bytes)";
        try {
            if (bUdp) {
                // remoteNotify does not report whether a datagram went out; send the same
                // message here so that a failed send is not reported as sent.
                if (!sendDatagram(sAddress, nHandle, static_cast<int>(nId), values)) {
                    std::fprintf(stderr,
                                 "kvnet notify: the datagram to %s could not be sent (-v shows "
                                 "why)\n",
                                 sAddress.c_str());
                    return 1;
                }
            } else {
                spProxy->remoteNotify(KovaSupport::KovaNotification(static_cast<int>(nId)));
                // Kept: the answer to this one, so that each id gets its own.
                spProxy->flush();
            }
        } catch (const KovaException& e) {
            // With --confirm the failure belongs to this id alone: it is recorded in nExit and the
            // loop goes on. Without it the first failure ends the command, and the remaining ids
            // are not tried.
            if (bConfirm) {
                // The sink's refusal (or the failure) of this id; the others are still sent.
                std::fprintf(stderr, "kvnet notify: %s: %s (%s %d)\n", sWhat.c_str(),
                             e.getText().c_str(), errnoName(e.getCode()).c_str(), e.getCode());
                nExit = 1;
                continue;
            }
            std::fprintf(stderr, "kvnet notify: %s (%s %d)\n", e.getText().c_str(),
                         errnoName(e.getCode()).c_str(), e.getCode());
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvnet notify: '%s' is not a complete callback address (%s)\n",
                         sAddress.c_str(), e.what());
            return 1;
        }
        if (isQuiet()) {
            continue;
        }
        if (bUdp) {
            say("sent %s to %s handle %ld (UDP: the datagram was sent; delivery is not "
                "confirmed)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        } else if (bConfirm && spProxy->getLastConfirmation() != KovaProxyDependent::Confirmed) {
            say("sent %s to %s handle %ld (the sink does not answer: delivery is unconfirmed)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        } else if (bConfirm) {
            say("delivered %s to %s handle %ld (confirmed by the sink)\n", sWhat.c_str(),
                sAddress.c_str(), nHandle);
        } else {
            // Written is all a plain notifier can know: the sink may still drop it.
            say("sent %s to %s handle %ld (delivery is unconfirmed; --confirm waits for the "
                "sink's answer)\n",
                sWhat.c_str(), sAddress.c_str(), nHandle);
        }
    }
    return nExit;
}

// ---- demo ----------------------------------------------------------------------------------

// A child process running "kvnet sink", with its output read line by line.
class SinkChild {
public:
    // The object can end up half set up: if pipe2 or fork fails, m_pid stays or becomes -1.
    // Callers have to ask started() before they read.
    SinkChild(const std::string& sSelf, const std::string& sTransport) : m_pid(-1), m_nFd(-1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The copy made by dup2 does not carry the close-on-exec flag, so standard output
            // survives execl while both original pipe ends close by themselves.
            dup2(fds[1], STDOUT_FILENO);
            // Quiet: its statistics would go to the demo's standard error.
            execl(sSelf.c_str(), sSelf.c_str(), "-q", "sink", "--transport", sTransport.c_str(),
                  "--count", "1", "--timeout", "10", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the parent's exit handlers and its copied
            // stdio buffers, which exit would run and flush a second time in the child.
            _exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its write end, so the child holds the only one and its exit shows
        // up here as end of file.
        m_nFd = fds[0];
    }
    ~SinkChild() {
        // True only while the child has not been waited for, because finish() resets m_pid. That
        // keeps the signal from going to a process number the system may have given to another
        // process.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            finish();
        }
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    bool started() const { return m_pid > 0 && m_nFd >= 0; }
    // One line of output, waiting at most nTimeoutMs.
    bool readLine(std::string& sLine, int nTimeoutMs) {
        // The time limit covers the whole line and not each read, so output that trickles in
        // without a newline cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            // Looks at what is left over before polling, because one read may return several
            // lines. If "address ...\nhandle ...\n" arrives together, the second call answers from
            // m_sPending without touching the pipe.
            std::size_t nPos = m_sPending.find('\n');
            if (nPos != std::string::npos) {
                sLine = m_sPending.substr(0, nPos);
                m_sPending.erase(0, nPos + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd pfd = {m_nFd, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[512];
            ssize_t n = ::read(m_nFd, buf, sizeof buf);
            // End of file and read errors both end the attempt. Text that was received without a
            // closing newline stays in m_sPending and is not returned as a line.
            if (n <= 0) {
                return false;
            }
            m_sPending.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for the child to end; its exit code, or -1.
    int finish() {
        int nStatus = 0;
        pid_t pid = m_pid;
        // Cleared before waiting, so a second call or the destructor finds nothing left to wait
        // for and returns -1 directly. A child that was ended by a signal also gives -1.
        m_pid = -1;
        if (pid <= 0 || waitpid(pid, &nStatus, 0) != pid) {
            return -1;
        }
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    pid_t m_pid;
    int m_nFd;
    std::string m_sPending;
};

// Encodes the handle and the id the way a notification with base content carries them, for
// display. Handle 1 and id 7 give 00 00 00 01 00 00 00 00 00 00 00 07 00 00 00 00.
std::string wireBytes(long nHandle, int nId) {
    KovaNet::KovaBufferConnection message;
    message.transfer(nHandle);
    message.transfer(static_cast<long>(nId));
    std::string s;
    const unsigned char* p = static_cast<const unsigned char*>(message.buf());
    for (int i = 0; i < message.size(); ++i) {
        char sz[4];
        std::snprintf(sz, sizeof sz, i ? " %02x" : "%02x", p[i]);
        s += sz;
    }
    return s;
}

// The sinks have ended by now; their socket files are all that is left in the directory.
void removeDirectory(const std::string& sDir) {
    // Only plain entries are removed; a subdirectory would make the rmdir below fail and leave the
    // directory in place. If the directory cannot be opened, rmdir is still tried.
    if (DIR* pDir = opendir(sDir.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            std::string sName = pEntry->d_name;
            if (sName != "." && sName != "..") {
                ::unlink((sDir + "/" + sName).c_str());
            }
        }
        closedir(pDir);
    }
    ::rmdir(sDir.c_str());
}

bool demoTransport(const std::string& sSelf, const std::string& sTransport, int nId) {
    say("-- %s\n", sTransport.c_str());
    SinkChild child(sSelf, sTransport);
    std::string sLine;
    // compare returns 0 on a match, so a non-zero result means a different first line. The tests
    // run in order: readLine is not called unless the child and its pipe exist.
    if (!child.started() || !child.readLine(sLine, 10000) || sLine.compare(0, 8, "address ")) {
        say("   FAILED: the sink did not start\n");
        return false;
    }
    std::string sAddress = sLine.substr(8);
    if (!child.readLine(sLine, 10000) || sLine.compare(0, 7, "handle ")) {
        say("   FAILED: the sink printed no handle\n");
        return false;
    }
    // Starts after the seven characters of "handle ", just as the address above was taken after
    // the eight of "address ".
    long nHandle = std::strtol(sLine.c_str() + 7, nullptr, 10);
    say("   sink address   %s, callback handle %ld\n", sAddress.c_str(), nHandle);
    say("   bytes sent     %s\n", wireBytes(nHandle, nId).c_str());

    auto tStart = std::chrono::steady_clock::now();
    try {
        KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, nHandle));
        // For UDP a lost or unsent datagram raises nothing here; it shows up below as a sink that
        // printed no line within ten seconds.
        spProxy->remoteNotify(KovaSupport::KovaNotification(nId));
    } catch (const KovaException& e) {
        say("   FAILED: %s (%s %d)\n", e.getText().c_str(), errnoName(e.getCode()).c_str(),
            e.getCode());
        return false;
    }
    bool bSeen = child.readLine(sLine, 10000);
    auto tEnd = std::chrono::steady_clock::now();
    if (!bSeen) {
        say("   FAILED: the sink reported no notification\n");
        return false;
    }
    double dMicros = std::chrono::duration<double, std::micro>(tEnd - tStart).count();
    say("   callback saw   %s\n", sLine.c_str());
    say("   round trip     %.0f us (notify until the sink printed it)\n", dMicros);
    char szExpect[64];
    // Has to match the plain format that SinkReporter::describe writes. The exit code is checked
    // as well, so the sink must also have ended by itself after its one notification.
    std::snprintf(szExpect, sizeof szExpect, "handle=%ld id=%d", nHandle, nId);
    int nExit = child.finish();
    bool bOk = sLine.find(szExpect) != std::string::npos && nExit == 0;
    if (!bOk) {
        say("   FAILED: expected \"%s\" and exit code 0 (got %d)\n", szExpect, nExit);
    }
    return bOk;
}

int runDemo(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    switch (parseOptions("demo", args, {}, positional)) {
    case Parsed::Help:
        say("usage: kvnet demo\nSends one notification over each transport (pipe, socket, "
            "udp) to a sink in a child process and shows what travelled.\n");
        return 0;
    case Parsed::Error:
        return 2;
    case Parsed::Ok:
        break;
    }
    if (!positional.empty()) {
        return usageError("demo: takes no arguments");
    }
    applyVerbosity();
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    // readlink does not add a terminator, which is why one byte of the buffer was held back for
    // it. The path is needed because the demo starts this same program again as its sinks.
    if (n <= 0) {
        std::fprintf(stderr, "kvnet demo: cannot find its own program file\n");
        return 1;
    }
    szSelf[n] = '\0';

    std::string sTempDir;
    const char* pszDir = std::getenv("KVNET_PIPE_DIR");
    std::string sDefaultDir = pipeDirectory();
    // A directory chosen by the user is used as it is, even if it does not exist. The temporary
    // one is made only when the variable is unset or empty and the default directory is missing.
    if ((!pszDir || !*pszDir) && !isDirectory(sDefaultDir)) {
        char szTemplate[] = "/tmp/kvnet-demo-XXXXXX";
        if (!mkdtemp(szTemplate)) {
            std::fprintf(stderr, "kvnet demo: cannot create a temporary pipe directory: %s\n",
                         std::strerror(errno));
            return 1;
        }
        sTempDir = szTemplate;
        // Set before the first child is started, since the children inherit it. The proxy in this
        // process also needs it to find the sink's pipe.
        setenv("KVNET_PIPE_DIR", sTempDir.c_str(), 1);
        say("the pipe directory %s does not exist; using %s for this demo\n", sDefaultDir.c_str(),
            sTempDir.c_str());
    }
    bool bAll = true;
    int nId = 7;
    for (const char* pszTransport : {"pipe", "socket", "udp"}) {
        // demoTransport stands on the left of && so that it runs even after an earlier failure.
        // The ids are 7, 8 and 9, which ties each printed line to its own transport.
        bAll = demoTransport(szSelf, pszTransport, nId++) && bAll;
    }
    if (!sTempDir.empty()) {
        removeDirectory(sTempDir);
    }
    say(bAll ? "every transport worked\n" : "some transport FAILED\n");
    return bAll ? 0 : 1;
}

int runVersion(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    switch (parseOptions("version", args, {}, positional)) {
    case Parsed::Help:
        say("usage: kvnet version\nPrints the version of kvnet (and of the library it runs "
            "with, when that differs).\n");
        return 0;
    case Parsed::Error:
        return 2;
    case Parsed::Ok:
        break;
    }
    if (!positional.empty()) {
        return usageError("version: takes no arguments");
    }
    printVersion();
    return 0;
}

} // namespace

// Reads the options up to the first argument that is not one and takes that as the command; the
// rest goes to the command's own parser. Verbosity counted here adds to what parseOptions counts
// later, so "-v sink -v" gives 2. Nothing is applied until the command calls applyVerbosity.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (isVerbosityOption(args[i])) {
            countVerbosity(args[i]);
        } else if (isHelp(args[i])) {
            say("%s", kUsage);
            return 0;
        } else if (args[i] == "--version") {
            printVersion();
            // No exception for digits here, unlike in parseOptions: no number can stand before the
            // command, so "-5" is an unknown option. A lone "-" passes on and is then reported as
            // an unknown command.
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
    if (sCommand == "demo") {
        return runDemo(rest);
    }
    if (sCommand == "version") {
        return runVersion(rest);
    }
    return usageError("unknown command '%s'", sCommand.c_str());
}
