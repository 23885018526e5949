// Typed writes and reads through a buffer connection (int, short, long, 32-byte string and a
// mixed record of the four), each beside a baseline that appends the same values in network
// order to a std::vector with memcpy and reads them back. After the
// runs a summary gives nanoseconds per value and the ratio of typed to baseline; the exit code
// is 2 when an int costs more than 2.5 times its baseline.
#include "BenchSupport.hpp"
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

// Summary figures are divided by this count. It also sets how much each buffer holds: the string
// baseline takes 4 + 32 bytes a value, so 360,000,000 bytes here. KovaBufferConnection counts its
// bytes in an int, so a much larger count would run into its EOVERFLOW limit.
constexpr int kValues = 10 * 1000 * 1000;
// The benchmark names and the summary spell this length out as "string32", so they have to change
// along with it.
constexpr std::size_t kStringLength = 32;

// The receive methods differ in name rather than in parameters, so this template maps a type to
// its method. Only the specialisations have a body; using another T needs one more of them.
template <class T>
T receiveTyped(KovaBufferConnection& c);
template <>
int receiveTyped<int>(KovaBufferConnection& c) {
    return c.receiveInt();
}
template <>
short receiveTyped<short>(KovaBufferConnection& c) {
    return c.receiveShort();
}
template <>
long receiveTyped<long>(KovaBufferConnection& c) {
    return c.receiveLong();
}

// Writes kValues values of type T through a buffer connection and reads them back.
template <class T>
void typedRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the timed loop, so each iteration starts from an empty buffer and pays for
        // its growth and its release, as the baselines do with their vector.
        KovaBufferConnection c;
        for (int i = 0; i < kValues; ++i) {
            // The cast selects the transfer overload; without it every type would be sent as an
            // int. For short the values wrap: 40000 goes out as -25536.
            c.transfer(static_cast<T>(i));
        }
        // A long, because the int values 0 to 9,999,999 add up to 49,999,995,000,000, far beyond
        // an int.
        long nSum = 0;
        for (int i = 0; i < kValues; ++i) {
            nSum += receiveTyped<T>(c);
        }
        // Makes the sum count as used, so the compiler cannot drop the reads that produce it.
        benchmark::DoNotOptimize(nSum);
    }
}

// Overloading on the width lets memcpyRoundTrip pick the conversion from Wire alone.
inline uint32_t hostToNetwork(uint32_t n) {
    return htonl(n);
}
inline uint16_t hostToNetwork(uint16_t n) {
    return htons(n);
}
inline uint32_t networkToHost(uint32_t n) {
    return ntohl(n);
}
inline uint16_t networkToHost(uint16_t n) {
    return ntohs(n);
}

// The same values of type T as Wire-sized network-order fields appended with memcpy.
template <class T, class Wire>
void memcpyRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < kValues; ++i) {
            // The cast keeps the low bits that fit Wire: with uint16_t, 70000 becomes 4464 and is
            // stored as the bytes 11 70 (hex).
            Wire nWire = hostToNetwork(static_cast<Wire>(i));
            std::size_t nAt = bytes.size();
            bytes.resize(nAt + sizeof nWire);
            // The address is taken after the resize, which may move the storage; the offset nAt
            // saved before it stays valid.
            std::memcpy(bytes.data() + nAt, &nWire, sizeof nWire);
        }
        long nSum = 0;
        std::size_t nAt = 0;
        for (int i = 0; i < kValues; ++i) {
            Wire nWire;
            std::memcpy(&nWire, bytes.data() + nAt, sizeof nWire);
            nAt += sizeof nWire;
            // Going through T restores the sign. The 16-bit value 40000 counts as -25536, matching
            // what was sent on the typed side; without the cast it would add 40000.
            nSum += static_cast<T>(networkToHost(nWire));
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
            // For i = 1 the eight bytes are 00 00 00 01 00 00 00 00.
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
            // Steps over the whole field, including the four zero bytes that are not read.
            nAt += 8;
            // ntohl gives an unsigned value, so the widening adds no sign. That suits the
            // non-negative values written here; -1 would come back as 4294967295.
            nSum += static_cast<long>(ntohl(nLow));
        }
        benchmark::DoNotOptimize(nSum);
    }
}

KovaString sampleString() {
    KovaString s;
    for (std::size_t i = 0; i < kStringLength; ++i) {
        // The letters start over after z, so 32 characters run from a to z and then a to f.
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

void stringTyped(benchmark::State& state) {
    // Built before the timed loop, so making the sample is not measured.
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
            // One resize covers the four length bytes and the text, 36 bytes in all.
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
            // Builds a real string from each entry, so the baseline also bears the cost of
            // constructing one. The length just read marks the end of the text.
            KovaString s(reinterpret_cast<const char*>(bytes.data() + nAt), nLen);
            nAt += nLen;
            nTotal += s.size();
        }
        benchmark::DoNotOptimize(nTotal);
    }
}

// A record as a program might send one: a handle, a flag, a count and a name.
constexpr int kRecords = kValues / 4;

// Each of the 2,500,000 records holds four values, which makes kValues values again, so the
// summary can divide this time by kValues too.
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
            // The reads must follow the order of the writes (long, short, int, string), since each
            // one takes its bytes from the front of the buffer.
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
        // Appends one field. A record comes to 8 + 2 + 4 + 4 + 32 = 50 bytes.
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

// Prints ns per value and the ratios; false when the int goal was missed.
bool printSummary(const kvbench::SummaryReporter& reporter) {
    std::fflush(stdout);
    // bench/run takes the lines after this marker for its summary.
    std::printf("\n#summary\n");
    std::printf("ns per value (write plus read of %d values; fastest repetition)\n", kValues);
    bool bGoalMet = true;
    // Each kind plus "/typed" or "/baseline" must equal a name registered below, as the times are
    // looked up by that text.
    for (const char* pszKind : {"int", "short", "long", "string32", "mixed"}) {
        std::string sTyped = std::string(pszKind) + "/typed";
        std::string sBase = std::string(pszKind) + "/baseline";
        double nTypedTotal = reporter.time(sTyped);
        double nBaseTotal = reporter.time(sBase);
        // A negative time means there is no result to show, so the row is left out. If that is the
        // int row, the goal still counts as met.
        if (nTypedTotal < 0 || nBaseTotal < 0) {
            continue;
        }
        // A time of 50,000,000 ns for one iteration gives 5.00 ns per value.
        double nTyped = nTypedTotal / kValues;
        double nBase = nBaseTotal / kValues;
        double nRatio = nTyped / nBase;
        std::printf("  %-9s typed %7.2f ns   baseline %7.2f ns   ratio %5.2f", pszKind, nTyped,
                    nBase, nRatio);
        if (std::string(pszKind) == "int") {
            // Compares the unrounded ratio: exactly 2.5 is met, while 2.504 prints as 2.50 and is
            // still missed.
            bool bMet = nRatio <= 2.5;
            bGoalMet = bGoalMet && bMet;
            std::printf("   (goal 2.50: %s)", bMet ? "met" : "MISSED");
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    return bGoalMet;
}

} // namespace

// The names are the keys printSummary uses; the unit only affects how the library displays times.
BENCHMARK_TEMPLATE(typedRoundTrip, int)->Name("int/typed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(memcpyRoundTrip, int, uint32_t)
    ->Name("int/baseline")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(typedRoundTrip, short)->Name("short/typed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(memcpyRoundTrip, short, uint16_t)
    ->Name("short/baseline")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(typedRoundTrip, long)->Name("long/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(longBaseline)->Name("long/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(stringTyped)->Name("string32/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(stringBaseline)->Name("string32/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(mixedTyped)->Name("mixed/typed")->Unit(benchmark::kMillisecond);
BENCHMARK(mixedBaseline)->Name("mixed/baseline")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever remains is reported as unrecognised
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kvbench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Runs after the benchmarks because it reads the times the reporter gathered.
    return printSummary(reporter) ? 0 : 2;
}
