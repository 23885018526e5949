// The library's module object: attach at load, detach (and the end of the proxy registry) at
// unload, in this process and in a helper that loads and unloads the library with dlopen.
#include "KovaNet.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

// Texts of the records around a detach. They are written at level 9, so a log level of 8 hides
// them.
const char kEntering[] = "knet::Module::detach: entering";
const char kExiting[] = "knet::Module::detach: exiting";

// Raised by each CountedProxy constructor and lowered by each destructor, so 0 means that the
// registry has released what the tests added.
std::atomic<int> g_nLiveProxies{0};

class CountedProxy : public KovaNet::KovaProxyDependent {
public:
    explicit CountedProxy(long hDependent) : KovaNet::KovaProxyDependent("pipe:m", hDependent) {
        ++g_nLiveProxies;
    }
    // A record, so that the test sees when the proxy goes among the module's records.
    ~CountedProxy() override {
        --g_nLiveProxies;
        KOVA_LOG(1) << "proxy destroyed " << m_hDependent << KovaSupport::endrecord;
    }
};

// Collects the child's output until readLine reports the end. The tests call it before wait(), so
// the lines are at hand for the message if the exit code is wrong.
std::vector<std::string> readAll(kvtest::ChildProcess& child) {
    std::vector<std::string> lines;
    std::string sLine;
    while (child.readLine(sLine)) {
        lines.push_back(sLine);
    }
    return lines;
}

// The registry releases its proxies in no given order: sorts each run of adjacent lines that
// start with sPrefix.
template <class T, class Key>
void sortRuns(std::vector<T>& lines, Key key, const std::string& sPrefix) {
    // rfind with start position 0 can match only at the beginning, which makes this a test for the
    // prefix.
    auto starts = [&](const T& line) { return key(line).rfind(sPrefix, 0) == 0; };
    // Lines outside a run keep their places, so comparing the whole list still checks the order
    // around the proxies. For example, entering, destroyed 3, destroyed 2, exiting becomes
    // entering, destroyed 2, destroyed 3, exiting.
    for (auto it = lines.begin(); it != lines.end();) {
        auto end = it;
        while (end != lines.end() && starts(*end)) {
            ++end;
        }
        std::sort(it, end);
        // An empty run moves on by one line, or the loop would stay where it is; otherwise it goes
        // on behind the sorted run.
        it = end == it ? it + 1 : end;
    }
}

} // namespace

TEST(Module, LibraryIsAttachedOnceWhileLoaded) {
    EXPECT_TRUE(g_ModuleData.isAutoInit());
    EXPECT_EQ(g_ModuleData.getAttachCount(), 1);
}

TEST(Module, EntryPointsAreHarmless) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(KovaNet::KNETInitWinsock());
        KovaNet::KNETInitSSL();
        KovaNet::KNETFinitSSL();
        KovaNet::KNETFinitWinsock();
    }
    // Three rounds of init and finit calls leave the count at 1: these functions neither attach
    // nor detach the module object.
    EXPECT_EQ(g_ModuleData.getAttachCount(), 1);
}

TEST(Module, WithoutAutoInitNothingHappens) {
    kvtest::LogCapture log(9);
    KovaNet::KovaProxyDependentContainer::getInstance().add(new CountedProxy(1));
    {
        // Constructed with false, the object doesn't attach, and its destructor at the end of this
        // block must not detach either.
        Module module(false);
        EXPECT_EQ(module.getAttachCount(), 0);
    }
    // Checked before deleteInstance, because destroying the proxy writes a record of its own.
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(KovaNet::KovaProxyDependentContainer::getInstance().size(), 1);
    // The registry is shared by the whole process, so it is emptied here for the tests that
    // follow.
    KovaNet::KovaProxyDependentContainer::deleteInstance();
    EXPECT_EQ(g_nLiveProxies.load(), 0);
}

TEST(Module, DetachDestroysTheProxyRegistryBetweenItsRecords) {
    struct Case {
        int nLevel;
        bool bRecords;
    };
    // The proxies' records have level 1 and show up in both cases; only the module's own two
    // depend on the level.
    for (const Case& c : {Case{9, true}, Case{8, false}}) {
        SCOPED_TRACE("level " + std::to_string(c.nLevel));
        kvtest::LogCapture log(c.nLevel);
        {
            // Attaches in the constructor and detaches when the block ends. The count belongs to
            // the object: it is 1 here while g_ModuleData has its own 1.
            Module module(true);
            EXPECT_EQ(module.getAttachCount(), 1);
            KovaNet::KovaProxyDependentContainer::getInstance().add(new CountedProxy(2));
            KovaNet::KovaProxyDependentContainer::getInstance().add(new CountedProxy(3));
            EXPECT_EQ(g_nLiveProxies.load(), 2);
            // Attaching writes no record, not even at level 9.
            EXPECT_TRUE(log.records().empty());
        }
        EXPECT_EQ(g_nLiveProxies.load(), 0);
        // Asking for the registry after the detach gives an empty one, which deleteInstance drops
        // again at the end of the round.
        EXPECT_EQ(KovaNet::KovaProxyDependentContainer::getInstance().size(), 0);
        std::vector<std::pair<int, std::string>> expected = {{1, "proxy destroyed 2"},
                                                             {1, "proxy destroyed 3"}};
        if (c.bRecords) {
            // Entering goes in front and exiting at the back, so the comparison requires the
            // proxies to be destroyed between the two.
            expected.insert(expected.begin(), {9, kEntering});
            expected.push_back({9, kExiting});
        }
        auto records = log.records();
        sortRuns(
            records, [](const std::pair<int, std::string>& r) { return r.second; },
            "proxy destroyed");
        EXPECT_EQ(records, expected);
        // The library's own object is untouched by another Module.
        EXPECT_EQ(g_ModuleData.getAttachCount(), 1);
        KovaNet::KovaProxyDependentContainer::deleteInstance();
    }
}

namespace {

struct HelperCase {
    // Kept as text because it is passed to the helper as a command-line argument.
    const char* pszLevel;
    bool bRecords;
};
const HelperCase kHelperCases[] = {{"9", true}, {"8", false}};

// The lines a helper prints while the library detaches, after sLead.
std::vector<std::string> detachLines(const HelperCase& c, const std::string& sLead,
                                     const std::vector<long>& handles) {
    // With level 9, "main returns" and the handles 1 and 2 this gives five lines: the lead,
    // entering, two destroyed proxies, exiting. With level 8 it gives three.
    std::vector<std::string> lines = {sLead};
    if (c.bRecords) {
        lines.push_back(std::string("record 9 ") + kEntering);
    }
    for (long h : handles) {
        lines.push_back("proxy destroyed " + std::to_string(h));
    }
    if (c.bRecords) {
        lines.push_back(std::string("record 9 ") + kExiting);
    }
    return lines;
}

} // namespace

TEST(Module, ProcessEndDetachesOnce) {
    for (const HelperCase& c : kHelperCases) {
        SCOPED_TRACE(std::string("level ") + c.pszLevel);
        kvtest::ChildProcess child(kvtest::binaryDir() + "/notify_module_exit_helper",
                                   {c.pszLevel});
        std::vector<std::string> lines = readAll(child);
        ASSERT_EQ(child.wait(), 0) << ::testing::PrintToString(lines);
        sortRuns(
            lines, [](const std::string& sLine) { return sLine; }, "proxy destroyed");
        std::vector<std::string> expected = {
            "attach count 1", "record 1 a record built on the main thread before exit"};
        // The detach must come after "main returns", that is while the process ends. Comparing the
        // complete output also rules out a second detach, whose records would be extra lines at
        // level 9.
        for (const auto& s : detachLines(c, "main returns", {1, 2})) {
            expected.push_back(s);
        }
        EXPECT_EQ(lines, expected);
    }
}

TEST(Module, LoadingAttachesOnceAndUnloadingDetachesOnce) {
#ifdef KVNET_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes run a library's static destructors at process exit, "
                    "not at dlclose";
#endif
    for (const HelperCase& c : kHelperCases) {
        SCOPED_TRACE(std::string("level ") + c.pszLevel);
        kvtest::ChildProcess child(
            kvtest::binaryDir() + "/notify_module_helper",
            {KVNET_LIBRARY_PATH, kvtest::binaryDir() + "/notify_module_plugin.so", c.pszLevel});
        std::vector<std::string> lines = readAll(child);
        ASSERT_EQ(child.wait(), 0) << ::testing::PrintToString(lines);
        // The runs of the two rounds are separated by other lines, so each is sorted by itself.
        sortRuns(
            lines, [](const std::string& sLine) { return sLine; }, "proxy destroyed");

        std::vector<std::string> expected;
        // Round 1 uses the handles 11 and 12, round 2 uses 21 and 22, so a proxy destroyed in the
        // wrong round would be noticed. The attach count appears twice because the helper opens
        // the library a second time, which must not raise it.
        for (long nRound = 1; nRound <= 2; ++nRound) {
            // A registry left from the first round would show here with size 2.
            std::vector<std::string> round = {"round " + std::to_string(nRound), "attach count 1",
                                              "registry size 0", "attach count 1"};
            for (const auto& s : detachLines(c, "unloading", {nRound * 10 + 1, nRound * 10 + 2})) {
                round.push_back(s);
            }
            // Printed after the plugin is closed as well. If the library were still loaded then,
            // the helper would add an error line and return 1.
            round.push_back("unloaded");
            expected.insert(expected.end(), round.begin(), round.end());
        }
        expected.push_back("done");
        EXPECT_EQ(lines, expected);
    }
}
