// The kvnet command line: the help texts, -v and -q, option parsing, and the messages to the
// user (one line at a time, from any thread).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kvtool {

// The help texts, each printed as it is by "--help" (kUsage by "kvnet --help").
extern const std::string kUsage;
extern const std::string kSinkUsage;
extern const std::string kNotifyUsage;
extern const std::string kListUsage;
extern const std::string kDemoUsage;
extern const std::string kVersionUsage;

// True below the default verbosity: no informational messages.
bool isQuiet();
// -v, -vv, -q, -vq, --verbose, --quiet.
bool isVerbosityOption(const std::string& s);
// Counts one verbosity option into the level.
void countVerbosity(const std::string& s);
// -v raises the log level above what KVSUPT_LOG_LEVEL gave; -q turns records off.
void applyVerbosity();

// One line to pStream, whole and flushed.
void writeLine(std::FILE* pStream, const std::string& sLine);
// Standard output, as printf, flushed.
void say(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// "kvnet: ..." with a hint to the help on standard error; returns the usage error's status, 2.
int usageError(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

bool isHelp(const std::string& s);
// A decimal number from nMin to nMax, the whole text.
bool parseInt(const std::string& s, long nMin, long nMax, long& nValue);
// "ECONNREFUSED" for its code; "no errno" for 0 and codes without a name.
std::string errnoName(int nCode);

// One option of a command. A flag has no value name; an option with one takes "--opt VALUE"
// or "--opt=VALUE". apply returns an error text for a usage error, or an empty text.
struct Option {
    const char* pszName;
    const char* pszValueName;
    std::function<std::string(const std::string&)> apply;
};

enum class Parsed { Ok, Help, Error };

// Options in any order between the positional arguments; "-v", "-q" and "-h" everywhere; a
// lone "-" or a negative number is positional; "--" ends the options.
Parsed parseOptions(const char* pszCommand, const std::vector<std::string>& args,
                    const std::vector<Option>& options, std::vector<std::string>& positional);

// A command's options as parseOptions takes them, with what every command does with the
// outcome: its help printed (exit status 0), or a usage error already reported (status 2).
// Returns -1 when the command goes on, else the status to exit with.
int parseCommand(const char* pszCommand, const std::string& sUsage,
                 const std::vector<std::string>& args, const std::vector<Option>& options,
                 std::vector<std::string>& positional);

} // namespace kvtool
