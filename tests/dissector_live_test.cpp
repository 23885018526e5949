// The dissector on real traffic: tshark captures the loopback port of a "kvnet sink" while
// "kvnet notify" sends it a notification, and decodes what the library put on the wire.
#include "dissector_util.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace {

bool startsWith(const std::string& s, const std::string& sPrefix) {
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

} // namespace

class LiveCaptureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveCaptureTest, NotificationFromTheLibraryIsDecoded) {
    KVDISSECT_REQUIRE_TSHARK();
    const std::string sTransport = GetParam();
    kvtest::TempDir pipeDir("kvnet-dissector");
    const std::vector<std::string> env = {"KVNET_PIPE_DIR=" + pipeDir.path()};

    kvtest::ChildProcess sink = kvdissect::start(
        KVNET_TOOL, {"sink", "--transport", sTransport, "--count", "1", "--timeout", "30"}, env);
    std::string sLine, sAddress, sHandle;
    ASSERT_TRUE(sink.readLine(sLine)) << "the sink printed nothing";
    // Said first when the default port was taken.
    if (startsWith(sLine, "kvnet sink: port 5023 was taken; the sink listens on port ")) {
        ASSERT_TRUE(sink.readLine(sLine)) << "the sink printed no address";
    }
    ASSERT_TRUE(startsWith(sLine, "address " + sTransport + ":")) << sLine;
    sAddress = sLine.substr(8);
    ASSERT_TRUE(sink.readLine(sLine));
    ASSERT_TRUE(startsWith(sLine, "handle ")) << sLine;
    sHandle = sLine.substr(7);
    const std::string sPort = sAddress.substr(sAddress.rfind(':') + 1);
    const std::string sProto = sTransport == "udp" ? "udp" : "tcp";

    // tshark ends by itself after 30 s at the latest; the test stops it once it has decoded.
    kvtest::ChildProcess tshark =
        kvdissect::start(kvdissect::findProgram("tshark"),
                         {"-X", "lua_script:" KVNET_LUA, "-i", "lo", "-f",
                          sProto + " port " + sPort, "-l", "-a", "duration:30", "-Y", "kvnet", "-T",
                          "fields", "-E", "separator=|", "-e", "kvnet.handle", "-e", "kvnet.id"});
    // "Capturing on" comes before dumpcap has opened the interface; "Capture started" after.
    std::string sStartup;
    bool bCapturing = false;
    while (!bCapturing && tshark.readLine(sLine, std::chrono::seconds(20))) {
        sStartup += sLine + "\n";
        bCapturing = sLine.find("Capture started") != std::string::npos;
    }
    if (!bCapturing) {
        tshark.kill(SIGTERM);
        GTEST_SKIP() << "tshark cannot capture on lo here (needs root or dumpcap's capabilities):\n"
                     << sStartup;
    }

    kvdissect::Outcome notify = kvdissect::run(KVNET_TOOL, {"notify", sAddress, sHandle, "5"});
    ASSERT_EQ(notify.nExit, 0) << kvdissect::joined(notify.lines);

    // The library sends the handle and the id as two writes, which may be one segment or two.
    std::string sHandles, sIds, sRows;
    while (sIds.find("|5|") == std::string::npos &&
           tshark.readLine(sLine, std::chrono::seconds(20))) {
        sRows += sLine + "\n";
        std::size_t nBar = sLine.find('|');
        if (nBar == std::string::npos) {
            continue;
        }
        sHandles += "|" + sLine.substr(0, nBar) + "|";
        sIds += "|" + sLine.substr(nBar + 1) + "|";
    }
    tshark.kill(SIGTERM);
    EXPECT_NE(sHandles.find("|" + sHandle + "|"), std::string::npos) << sRows;
    EXPECT_NE(sIds.find("|5|"), std::string::npos) << sRows;
    EXPECT_EQ(sink.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveCaptureTest, ::testing::Values("socket", "udp"));
