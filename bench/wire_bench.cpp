// Typed writes and reads through a buffer connection (int, short, long, 32-byte string and a
// mixed record of the four), each beside a baseline that appends the same values in network
// order to a std::vector with memcpy and reads them back. After the
// runs a summary gives nanoseconds per value and the ratio of typed to baseline; the exit code
// is 2 when an int costs more than 2.5 times its baseline.
#include "KovaBufferConnection.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using KovaNet::KovaBufferConnection;
using KovaSupport::KovaString;

namespace {

constexpr int kValues = 10 * 1000 * 1000;
constexpr std::size_t kStringLength = 32;

void intTyped(benchmark::State& state) {
    for (auto _ : state) {
        KovaBufferConnection c;
        for (int i = 0; i < kValues; ++i) {
            c.transfer(i);
        }
        long nSum = 0;
        for (int i = 0; i < kValues; ++i) {
            nSum += c.receiveInt();
        }
        benchmark::DoNotOptimize(nSum);
    }
}

void intBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < kValues; ++i) {
            uint32_t nWire = htonl(static_cast<uint32_t>(i));
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + sizeof nWire);
            std::memcpy(bytes.data() + nAt, &nWire, sizeof nWire);
        }
        long nSum = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kValues; ++i) {
            uint32_t nWire;
            std::memcpy(&nWire, bytes.data() + nAt, sizeof nWire);
            nAt += sizeof nWire;
            nSum += static_cast<int>(ntohl(nWire));
        }
        benchmark::DoNotOptimize(nSum);
    }
}

void shortTyped(benchmark::State& state) {
    for (auto _ : state) {
        KovaBufferConnection c;
        for (int i = 0; i < kValues; ++i) {
            c.transfer(static_cast<short>(i));
        }
        long nSum = 0;
        for (int i = 0; i < kValues; ++i) {
            nSum += c.receiveShort();
        }
        benchmark::DoNotOptimize(nSum);
    }
}

void shortBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < kValues; ++i) {
            uint16_t nWire = htons(static_cast<uint16_t>(i));
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + sizeof nWire);
            std::memcpy(bytes.data() + nAt, &nWire, sizeof nWire);
        }
        long nSum = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kValues; ++i) {
            uint16_t nWire;
            std::memcpy(&nWire, bytes.data() + nAt, sizeof nWire);
            nAt += sizeof nWire;
            nSum += static_cast<short>(ntohs(nWire));
        }
        benchmark::DoNotOptimize(nSum);
    }
}

void longTyped(benchmark::State& state) {
    for (auto _ : state) {
        KovaBufferConnection c;
        for (int i = 0; i < kValues; ++i) {
            c.transfer(static_cast<long>(i));
        }
        long nSum = 0;
        for (int i = 0; i < kValues; ++i) {
            nSum += c.receiveLong();
        }
        benchmark::DoNotOptimize(nSum);
    }
}

// A long is its low 32 bits in network order and four zero bytes.
void longBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < kValues; ++i) {
            unsigned char wire[8] = {};
            uint32_t nLow = htonl(static_cast<uint32_t>(i));
            std::memcpy(wire, &nLow, sizeof nLow);
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + sizeof wire);
            std::memcpy(bytes.data() + nAt, wire, sizeof wire);
        }
        long nSum = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kValues; ++i) {
            uint32_t nLow;
            std::memcpy(&nLow, bytes.data() + nAt, sizeof nLow);
            nAt += 8;
            nSum += static_cast<long>(ntohl(nLow));
        }
        benchmark::DoNotOptimize(nSum);
    }
}

KovaString sampleString() {
    KovaString s;
    for (std::size_t i = 0; i < kStringLength; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

void stringTyped(benchmark::State& state) {
    const KovaString sValue = sampleString();
    for (auto _ : state) {
        KovaBufferConnection c;
        for (int i = 0; i < kValues; ++i) {
            c.transfer(sValue);
        }
        std::size_t nTotal = 0;
        for (int i = 0; i < kValues; ++i) {
            nTotal += c.receiveString().size();
        }
        benchmark::DoNotOptimize(nTotal);
    }
}

void stringBaseline(benchmark::State& state) {
    const KovaString sValue = sampleString();
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < kValues; ++i) {
            uint32_t nWire = htonl(static_cast<uint32_t>(sValue.size()));
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + sizeof nWire + sValue.size());
            std::memcpy(bytes.data() + nAt, &nWire, sizeof nWire);
            std::memcpy(bytes.data() + nAt + sizeof nWire, sValue.data(), sValue.size());
        }
        std::size_t nTotal = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kValues; ++i) {
            uint32_t nWire;
            std::memcpy(&nWire, bytes.data() + nAt, sizeof nWire);
            nAt += sizeof nWire;
            std::size_t nLen = ntohl(nWire);
            KovaString s(reinterpret_cast<const char*>(bytes.data() + nAt), nLen);
            nAt += nLen;
            nTotal += s.size();
        }
        benchmark::DoNotOptimize(nTotal);
    }
}

// A record as a program might send one: a handle, a flag, a count and a name.
constexpr int kRecords = kValues / 4;

void mixedTyped(benchmark::State& state) {
    const KovaString sName = sampleString();
    for (auto _ : state) {
        KovaBufferConnection c;
        for (int i = 0; i < kRecords; ++i) {
            c.transfer(static_cast<long>(i));
            c.transfer(static_cast<short>(i & 1));
            c.transfer(i);
            c.transfer(sName);
        }
        long nSum = 0;
        for (int i = 0; i < kRecords; ++i) {
            nSum += c.receiveLong();
            nSum += c.receiveShort();
            nSum += c.receiveInt();
            nSum += static_cast<long>(c.receiveString().size());
        }
        benchmark::DoNotOptimize(nSum);
    }
}

void mixedBaseline(benchmark::State& state) {
    const KovaString sName = sampleString();
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        auto append = [&bytes](const void* p, std::size_t n) {
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + n);
            std::memcpy(bytes.data() + nAt, p, n);
        };
        for (int i = 0; i < kRecords; ++i) {
            unsigned char wire[8] = {};
            uint32_t nLow = htonl(static_cast<uint32_t>(i));
            std::memcpy(wire, &nLow, sizeof nLow);
            append(wire, sizeof wire);
            uint16_t nShort = htons(static_cast<uint16_t>(i & 1));
            append(&nShort, sizeof nShort);
            uint32_t nInt = htonl(static_cast<uint32_t>(i));
            append(&nInt, sizeof nInt);
            uint32_t nLen = htonl(static_cast<uint32_t>(sName.size()));
            append(&nLen, sizeof nLen);
            append(sName.data(), sName.size());
        }
        long nSum = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kRecords; ++i) {
            uint32_t nLow;
            std::memcpy(&nLow, bytes.data() + nAt, sizeof nLow);
            nAt += 8;
            uint16_t nShort;
            std::memcpy(&nShort, bytes.data() + nAt, sizeof nShort);
            nAt += sizeof nShort;
            uint32_t nInt;
            std::memcpy(&nInt, bytes.data() + nAt, sizeof nInt);
            nAt += sizeof nInt;
            uint32_t nLen;
            std::memcpy(&nLen, bytes.data() + nAt, sizeof nLen);
            nAt += sizeof nLen;
            std::size_t nBytes = ntohl(nLen);
            KovaString s(reinterpret_cast<const char*>(bytes.data() + nAt), nBytes);
            nAt += nBytes;
            nSum += static_cast<long>(ntohl(nLow)) + static_cast<short>(ntohs(nShort)) +
                    static_cast<int>(ntohl(nInt)) + static_cast<long>(s.size());
        }
        benchmark::DoNotOptimize(nSum);
    }
}

// Prints the usual table and keeps the time per iteration of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            // The fastest repetition is the one least disturbed by the rest of the machine.
            double nTime = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            auto it = m_times.find(run.run_name.function_name);
            if (it == m_times.end() || nTime < it->second) {
                m_times[run.run_name.function_name] = nTime;
            }
        }
    }

    // Returns false when the int goal was missed.
    bool printSummary() const {
        std::fflush(stdout);
        // bench/run takes the lines after this marker for its summary.
        std::printf("\n#summary\n");
        std::printf("ns per value (write plus read of %d values; fastest repetition)\n", kValues);
        bool bGoalMet = true;
        for (const char* pszKind : {"int", "short", "long", "string32", "mixed"}) {
            std::string sTyped = std::string(pszKind) + "/typed";
            std::string sBase = std::string(pszKind) + "/baseline";
            auto itTyped = m_times.find(sTyped);
            auto itBase = m_times.find(sBase);
            if (itTyped == m_times.end() || itBase == m_times.end()) {
                continue;
            }
            // A mixed record holds four values.
            double nTyped = itTyped->second / kValues;
            double nBase = itBase->second / kValues;
            double nRatio = nTyped / nBase;
            std::printf("  %-9s typed %7.2f ns   baseline %7.2f ns   ratio %5.2f", pszKind, nTyped,
                        nBase, nRatio);
            if (std::string(pszKind) == "int") {
                bool bMet = nRatio <= 2.5;
                bGoalMet = bGoalMet && bMet;
                std::printf("   (goal 2.50: %s)", bMet ? "met" : "MISSED");
            }
            std::printf("\n");
        }
        std::fflush(stdout);
        return bGoalMet;
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

BENCHMARK(intTyped)->Name("int/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(intBaseline)->Name("int/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(shortTyped)->Name("short/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(shortBaseline)->Name("short/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(longTyped)->Name("long/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(longBaseline)->Name("long/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(stringTyped)->Name("string32/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(stringBaseline)->Name("string32/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(mixedTyped)->Name("mixed/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(mixedBaseline)->Name("mixed/baseline")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.printSummary() ? 0 : 2;
}
