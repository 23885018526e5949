// Shared parts of the benchmark programs: a reporter that keeps, per benchmark, the fastest
// repetition's time and the median of each counter over the repetitions, so that a summary
// can put each figure beside its baseline from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvbench {

// Reads exactly n bytes; false at the end of the stream or on an error.
inline bool readFull(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t nGot = ::read(fd, p, n);
        if (nGot <= 0) {
            return false;
        }
        p += nGot;
        n -= static_cast<std::size_t>(nGot);
    }
    return true;
}

// A new directory under $TMPDIR (bench/run points it at a directory it removes at the end), or
// under /tmp; the program ends when none can be made.
inline std::string makeTempDir(const char* pszName) {
    const char* pszBase = std::getenv("TMPDIR");
    std::string sTemplate =
        std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/" + pszName + ".XXXXXX";
    std::vector<char> path(sTemplate.begin(), sTemplate.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return path.data();
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            const std::string& sName = run.run_name.function_name;
            // The fastest repetition is the one least disturbed by the rest of the machine.
            double nTime = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            auto it = m_times.find(sName);
            if (it == m_times.end() || nTime < it->second) {
                m_times[sName] = nTime;
            }
            for (const auto& counter : run.counters) {
                m_counters[sName][counter.first].push_back(counter.second.value);
            }
        }
    }

    // Nanoseconds per iteration of the fastest repetition, or a negative value.
    double time(const std::string& sName) const {
        auto it = m_times.find(sName);
        return it == m_times.end() ? -1.0 : it->second;
    }

    // The median of a counter over the repetitions, or a negative value.
    double counter(const std::string& sName, const std::string& sCounter) const {
        auto it = m_counters.find(sName);
        if (it == m_counters.end()) {
            return -1.0;
        }
        auto itCounter = it->second.find(sCounter);
        if (itCounter == it->second.end() || itCounter->second.empty()) {
            return -1.0;
        }
        std::vector<double> values = itCounter->second;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, std::map<std::string, std::vector<double>>> m_counters;
};

} // namespace kvbench
