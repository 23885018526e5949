// The parts of the support library that the connection core and the notifications rely on.
#include "KovaCriticalSection.hpp"
#include "KovaEvent.hpp"
#include "KovaLogging.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace KovaSupport;

namespace {

struct Counted : KovaObjectBase {
    explicit Counted(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~Counted() override { ++*m_pDestroyed; }
    int* m_pDestroyed;
};

} // namespace

TEST(SmartPointer, CountsReferencesAndDestroysAtZero) {
    int nDestroyed = 0;
    Counted* p = new Counted(&nDestroyed);
    {
        KovaSmartPointer<Counted> a(p);
        EXPECT_EQ(p->refCount(), 1);
        KovaSmartPointer<Counted> b(a);
        EXPECT_EQ(p->refCount(), 2);
        EXPECT_TRUE(a == b);
        EXPECT_FALSE(a < b);
    }
    EXPECT_EQ(nDestroyed, 1);
}

TEST(Event, WaitTimesOutUntilSet) {
    KovaEvent event;
    EXPECT_FALSE(event.wait(10));
    event.set();
    EXPECT_TRUE(event.wait(0));
}

TEST(Logging, RecordBelowLevelIsDropped) {
    kvtest::LogCapture capture(5);
    KovaLogging::getInstance() << setloglevel(6) << "hidden" << endrecord;
    KovaLogging::getInstance() << setloglevel(5) << "shown " << 7 << endrecord;
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_TRUE(capture.has("shown 7"));
}
