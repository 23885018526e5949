// What a failure most likely means and what to do about it, said after the library's own text,
// which callers compare and which stays as it is.
#pragma once

#include <string>

namespace kvtool {

// s is the name of a transport of callback addresses ("pipe", "socket", "udp", "ssl").
bool isTransport(const std::string& s);

// Where the pipe directory comes from, for messages: KVNET_PIPE_DIR, the default because it is
// not set, or the default because KVNET_PIPE_DIR is relative (the library ignores it then).
std::string pipeDirectorySource();
// What is wrong with sDirectory as the pipe directory ("... does not exist", "... is not a
// directory but a regular file"); empty when it is a directory.
std::string pipeDirectoryProblem(const std::string& sDirectory);
// The relative KVNET_PIPE_DIR that the library ignores, said as such; empty otherwise.
std::string relativePipeDirectoryNotice();
// The next line after a failed notification to sAddress with the errno value nCode: where the
// sink was looked for and the likely cause. Empty when there is no more to say.
std::string notifyFailureHint(const std::string& sAddress, int nCode);
// Prints that hint as a line of its own on standard error, when there is one.
void printNotifyFailureHint(const std::string& sAddress, int nCode);
// For an address that names no transport of callback addresses: reports it and returns the
// exit status (2, a usage error, for an unknown scheme; 1 for a transport without endpoint).
int reportUnknownAddress(const std::string& sAddress);

} // namespace kvtool
