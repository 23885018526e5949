// Logging while the process exits: records written by static destructors, after the main
// thread's thread-local objects are destroyed, must not touch those objects (the sanitizers and
// valgrind report it when they do).
#include "TestSupport.hpp"

#include <gtest/gtest.h>

TEST(ExitLogging, StaticDestructorMayLogAfterTheThreadsRecordIsGone) {
    kvtest::ChildProcess child(kvtest::binaryDir() + "/exit_log_helper", {});
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine));
    EXPECT_EQ(sLine, "done");
    EXPECT_EQ(child.wait(), 0) << child.remainingOutput();
}
