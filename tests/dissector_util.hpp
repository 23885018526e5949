// Helpers of the dissector tests: finding tshark, writing captures with text2pcap and reading
// the fields that tshark decodes with tools/wireshark/kvnet.lua.
#pragma once

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvdissect {

// The program's path on PATH, or empty.
inline std::string findProgram(const std::string& sName) {
    const char* pszPath = std::getenv("PATH");
    std::stringstream path(pszPath ? pszPath : "/usr/bin:/bin");
    std::string sDir;
    while (std::getline(path, sDir, ':')) {
        std::string sCandidate = (sDir.empty() ? "." : sDir) + "/" + sName;
        if (::access(sCandidate.c_str(), X_OK) == 0) {
            return sCandidate;
        }
    }
    return {};
}

// Skips the test (with the reason) unless tshark and text2pcap are installed.
#define KVDISSECT_REQUIRE_TSHARK()                                                                 \
    do {                                                                                           \
        if (kvdissect::findProgram("tshark").empty() ||                                            \
            kvdissect::findProgram("text2pcap").empty()) {                                         \
            GTEST_SKIP() << "tshark or text2pcap is not installed (Debian package tshark)";        \
        }                                                                                          \
    } while (0)

struct Outcome {
    int nExit = -1;
    std::vector<std::string> lines;
};

// Starts a program with its standard error joined to the standard output the test reads.
inline kvtest::ChildProcess start(const std::string& sProgram, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", sProgram};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return kvtest::ChildProcess("/bin/sh", shellArgs, env);
}

// Runs a program to its end (bounded) and collects the lines it printed.
inline Outcome run(const std::string& sProgram, const std::vector<std::string>& args) {
    kvtest::ChildProcess child = start(sProgram, args);
    Outcome outcome;
    std::string sLine;
    while (child.readLine(sLine, std::chrono::seconds(60))) {
        outcome.lines.push_back(sLine);
    }
    outcome.nExit = child.wait(std::chrono::seconds(10));
    return outcome;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& sLine : lines) {
        s += sLine + "\n";
    }
    return s;
}

// One packet of a capture: its payload, from the notifier to the sink or back.
struct Packet {
    bool bToSink;
    std::string sHex;
};

inline Packet toSink(const std::string& sHex) {
    return {true, sHex};
}
inline Packet fromSink(const std::string& sHex) {
    return {false, sHex};
}

// Writes the packets as one TCP connection or UDP conversation between the notifier's port and
// the sink's port (text2pcap makes the headers and counts the sequence numbers per direction).
inline std::string writeCapture(const kvtest::TempDir& dir, const std::string& sName, bool bTcp,
                                int nNotifierPort, int nSinkPort,
                                const std::vector<Packet>& packets) {
    const std::string sText = dir.path() + "/" + sName + ".txt";
    const std::string sCapture = dir.path() + "/" + sName + ".pcap";
    {
        std::ofstream out(sText);
        for (const Packet& packet : packets) {
            // "I" keeps the ports as given (notifier to sink), "O" swaps them.
            out << (packet.bToSink ? "I" : "O") << "\n";
            std::string sBytes = kvtest::hex(kvtest::unhex(packet.sHex));
            out << "000000 " << sBytes << "\n";
        }
    }
    const std::string sPorts = std::to_string(nNotifierPort) + "," + std::to_string(nSinkPort);
    Outcome outcome = run(findProgram("text2pcap"), {"-q", "-D", "-4", "127.0.0.1,127.0.0.2",
                                                     bTcp ? "-T" : "-u", sPorts, sText, sCapture});
    EXPECT_EQ(outcome.nExit, 0) << joined(outcome.lines);
    return sCapture;
}

// One decoded packet: field name to tshark's text of its values (several joined by ",").
using Row = std::map<std::string, std::string>;

// Runs tshark with the dissector over a capture and returns one row per packet, in order; the
// row's "info" is the packet's summary line.
inline std::vector<Row> decode(const std::string& sCapture, const std::vector<std::string>& fields,
                               const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = {
        "-X", "lua_script:" KVNET_LUA, "-r", sCapture,       "-T", "fields",
        "-E", "separator=|",           "-e", "frame.number", "-e", "_ws.col.Info"};
    for (const auto& sField : fields) {
        args.push_back("-e");
        args.push_back(sField);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Outcome outcome = run(findProgram("tshark"), args);
    std::vector<Row> rows;
    std::string sOther;
    for (const auto& sLine : outcome.lines) {
        // Packet rows start with the frame number; anything else is tshark talking.
        if (sLine.empty() || sLine[0] < '0' || sLine[0] > '9') {
            sOther += sLine + "\n";
            continue;
        }
        std::vector<std::string> values;
        std::stringstream line(sLine);
        std::string sValue;
        while (std::getline(line, sValue, '|')) {
            values.push_back(sValue);
        }
        values.resize(fields.size() + 2);
        Row row{{"frame.number", values[0]}, {"info", values[1]}};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            row[fields[i]] = values[i + 2];
        }
        EXPECT_EQ(row["info"].find("Lua Error"), std::string::npos) << row["info"];
        rows.push_back(row);
    }
    EXPECT_EQ(outcome.nExit, 0) << "tshark failed on " << sCapture << ":\n" << sOther;
    return rows;
}

} // namespace kvdissect
