// kvnet: run a callback sink, send notifications to one, or show a notification travel over
// every transport. For the operators and developers of the suite.
//
// The commands, each in its own file, and what more than one of them uses. The command line
// (help texts, verbosity, option parsing, messages) is in options.hpp, the output formats in
// format.hpp.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// The commands: each takes the arguments after its name and returns the exit status.
int runSink(const std::vector<std::string>& args);
int runNotify(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);
int runList(const std::vector<std::string>& args);

// The directory the local pipes use, as the library computes it.
std::string pipeDirectory();
bool isDirectory(const std::string& sPath);

} // namespace kvtool
