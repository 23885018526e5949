// A second unit that includes every public header, next to module_test.cpp: if the headers
// defined the module object instead of declaring it, this program would not link.
#include "KovaNet.hpp"

#include <gtest/gtest.h>

TEST(Module, HeadersOnlyDeclareTheModuleObject) {
    EXPECT_EQ(g_ModuleData.getAttachCount(), 1);
}
