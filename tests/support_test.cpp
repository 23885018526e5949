// The parts of the support library that the connection core and the notifications rely on:
// reference counting, events, the recursive lock, logging, threads and string conversion.
#include "KovaCriticalSection.hpp"
#include "KovaEvent.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaObjectBase.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaStringUtilities.hpp"
#include "KovaThread.hpp"
#include "KovaWorkInformation.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KovaSupport;

namespace {

// The destructor bumps a counter that belongs to the test, so deletion, and a second deletion, can
// be seen without touching the freed object. The int behind the pointer must outlive the object.
struct Counted : KovaObjectBase {
    explicit Counted(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~Counted() override { ++*m_pDestroyed; }
    int* m_pDestroyed;
};

// KovaObjectBase is the second base here, so its subobject does not start the object.
struct FirstBase {
    // The virtual functions and the data member give this base a size of its own, which pushes
    // KovaObjectBase to another address inside SecondBase. Reading 17 back through value() shows
    // that a smart pointer still yields the right object address.
    virtual ~FirstBase() = default;
    virtual int value() const { return m_nValue; }
    int m_nValue = 17;
};

struct SecondBase : FirstBase, KovaObjectBase {
    explicit SecondBase(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~SecondBase() override { ++*m_pDestroyed; }
    int* m_pDestroyed;
};

// Holds the only reference to another object.
struct Node : KovaObjectBase {
    explicit Node(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~Node() override { ++*m_pDestroyed; }
    int* m_pDestroyed;
    // Released after the destructor body has run, so destroying a node also drops its reference to
    // the next one and can destroy that too.
    KovaSmartPointer<Node> m_spNext;
};

} // namespace

TEST(SmartPointer, CountsReferencesAndDestroysAtZero) {
    int nDestroyed = 0;
    Counted* p = new Counted(&nDestroyed);
    // A new object starts with no reference; the first smart pointer raises the count to 1. The
    // raw p only observes and never counts.
    EXPECT_EQ(p->refCount(), 0);
    {
        KovaSmartPointer<Counted> a(p);
        EXPECT_EQ(p->refCount(), 1);
        KovaSmartPointer<Counted> b(a);
        EXPECT_EQ(p->refCount(), 2);
        KovaSmartPointer<Counted> c;
        EXPECT_TRUE(c == nullptr);
        c = b;
        EXPECT_EQ(p->refCount(), 3);
        c = p; // already held: nothing changes
        EXPECT_EQ(p->refCount(), 3);
        KovaSmartPointer<Counted>& cSelf = c;
        c = cSelf;
        EXPECT_EQ(p->refCount(), 3);
        // Takes the count from 3 to 2. The last two references go when a and b leave the block,
        // which is why nDestroyed is checked after it.
        c = nullptr;
        EXPECT_EQ(p->refCount(), 2);
        EXPECT_TRUE(a == b);
        // With both orders false, the two pointers are equivalent for an ordered container, in
        // agreement with a == b.
        EXPECT_FALSE(a < b);
        EXPECT_FALSE(b < a);
        EXPECT_EQ(a.operator->(), p);
        EXPECT_EQ(&*a, p);
        Counted* pRaw = a;
        EXPECT_EQ(pRaw, p);
    }
    EXPECT_EQ(nDestroyed, 1);
}

TEST(SmartPointer, AssignmentMovesTheReference) {
    int nDestroyed = 0;
    Counted* p1 = new Counted(&nDestroyed);
    Counted* p2 = new Counted(&nDestroyed);
    KovaSmartPointer<Counted> a(p1);
    KovaSmartPointer<Counted> b(p2);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a < b);
    // p1 had a as its only holder, so its count falls from 1 to 0 and it is destroyed; p2 goes
    // from 1 to 2.
    a = b;
    EXPECT_EQ(nDestroyed, 1) << "the old object lost its last reference";
    EXPECT_EQ(p2->refCount(), 2);
    b = nullptr;
    a = nullptr;
    EXPECT_EQ(nDestroyed, 2);
}

TEST(SmartPointer, AssigningAnObjectKeptAliveOnlyByTheOldOne) {
    int nDestroyed = 0;
    Node* pHead = new Node(&nDestroyed);
    Node* pNext = new Node(&nDestroyed);
    KovaSmartPointer<Node> sp(pHead);
    // From here the head holds the only reference to the next node, and sp the only one to the
    // head.
    pHead->m_spNext = pNext;
    EXPECT_EQ(pNext->refCount(), 1);
    // Releasing the head first would destroy the next node before it is stored.
    sp = pHead->m_spNext;
    // Only the head is gone. The next node was briefly held twice, by sp and by the head's member;
    // the head's destruction took the count from 2 back to 1.
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_TRUE(sp == pNext);
    EXPECT_EQ(pNext->refCount(), 1);
    sp = nullptr;
    EXPECT_EQ(nDestroyed, 2);
}

TEST(SmartPointer, GetOwnershipHandsOutTheReference) {
    int nDestroyed = 0;
    KovaSmartPointer<Counted> sp(new Counted(&nDestroyed));
    // The pointer gives up the object without lowering the count, so the caller now owns one
    // reference and has to release it by hand.
    Counted* p = sp.getOwnership();
    EXPECT_TRUE(sp == nullptr);
    EXPECT_EQ(p->refCount(), 1);
    EXPECT_EQ(nDestroyed, 0);
    KovaSmartPointer<Counted> spEmpty;
    EXPECT_EQ(spEmpty.getOwnership(), nullptr);
    // release() returns the references left. At 0 the object has been deleted, so p must not be
    // used after this line.
    EXPECT_EQ(p->release(), 0);
    EXPECT_EQ(nDestroyed, 1);
}

TEST(SmartPointer, ObjectBaseThatIsNotTheFirstBase) {
    int nDestroyed = 0;
    SecondBase* p = new SecondBase(&nDestroyed);
    // The comparison goes through void* because comparing the typed pointers would convert p to
    // its base first and find them equal. If the addresses did match, the rest of the test would
    // prove nothing, hence the ASSERT.
    ASSERT_NE(static_cast<void*>(static_cast<KovaObjectBase*>(p)), static_cast<void*>(p));
    {
        KovaSmartPointer<SecondBase> a(p);
        KovaSmartPointer<SecondBase> b = a;
        EXPECT_EQ(p->refCount(), 2);
        EXPECT_EQ(b->value(), 17);
        KovaSmartPointer<SecondBase> c;
        c = b;
        EXPECT_EQ(static_cast<KovaObjectBase*>(p)->refCount(), 3);
    }
    EXPECT_EQ(nDestroyed, 1);
}

TEST(SmartPointer, ConvertsFromADerivedClass) {
    int nDestroyed = 0;
    KovaSmartPointer<Counted> spDerived(new Counted(&nDestroyed));
    {
        // Pointers to the base and to the derived class share the counter inside the object: 1 for
        // spDerived, 2 with spBase, 3 with spOther, and 1 again after the block.
        KovaSmartPointer<KovaObjectBase> spBase = spDerived;
        EXPECT_EQ(spDerived->refCount(), 2);
        KovaSmartPointer<KovaObjectBase> spOther;
        spOther = spDerived;
        EXPECT_EQ(spDerived->refCount(), 3);
    }
    EXPECT_EQ(spDerived->refCount(), 1);
    spDerived = nullptr;
    EXPECT_EQ(nDestroyed, 1);
}

TEST(SmartPointer, CountsStayExactAcrossThreads) {
    int nDestroyed = 0;
    KovaSmartPointer<Counted> sp(new Counted(&nDestroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Each copy takes and drops one reference, 40000 pairs over the four threads. A
                // counter that was not atomic could lose updates and end at a value other than 1,
                // or reach 0 while sp still holds the object. The threads only read sp itself, so
                // sharing it needs no lock.
                KovaSmartPointer<Counted> copy = sp;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sp->refCount(), 1);
    sp = nullptr;
    EXPECT_EQ(nDestroyed, 1);
}

TEST(Event, WaitTimesOutUntilSetAndSetWakesAWaiter) {
    KovaEvent event;
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));

    // launch::async forces a real thread; a deferred task would not start before get(), and
    // wait_for would not report ready. It does not matter whether set() or the wait comes first,
    // since the event stays set.
    auto waiter = std::async(std::launch::async, [&] { return event.wait(10000); });
    event.set();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(event.wait(0)) << "stays set";
    EXPECT_TRUE(event.wait(-1));
    // A successful wait does not consume the event, so only reset() makes later waits fail again.
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(CriticalSection, TheHolderMayTakeItAgainOthersWait) {
    KovaCriticalSectionObject lock;
    // Starts as true so that the first false below must come from the other thread's attempt.
    std::atomic<bool> bOtherHad{true};
    {
        KovaCriticalSection outer(lock, true);
        {
            KovaCriticalSection inner(lock, true); // the same thread again: no deadlock
            // The attempt needs a thread of its own because the holder would be let in again. It
            // uses try_lock since a blocking lock would never return while this thread sits in
            // join().
            std::thread other([&] { bOtherHad = lock.try_lock(); });
            other.join();
            EXPECT_FALSE(bOtherHad);
        }
        // The inner section has undone just its own acquisition; the lock must stay held until the
        // outer one has ended as well.
        std::thread other([&] { bOtherHad = lock.try_lock(); });
        other.join();
        EXPECT_FALSE(bOtherHad) << "still held by the outer section";
    }
    std::thread other([&] {
        bOtherHad = lock.try_lock();
        if (bOtherHad) {
            // The lock belongs to the thread that took it, so that thread has to give it back
            // before it ends.
            lock.unlock();
        }
    });
    other.join();
    EXPECT_TRUE(bOtherHad);
}

TEST(Logging, LevelAndAccessGateEachRecord) {
    struct Case {
        bool bAccess;
        int nLevel;
        int nRecordLevel;
        bool bKept;
    };
    // A record is kept when access is allowed and its level is not above the log level: 5 and 4
    // pass at level 5, while 6 does not. Level 0 drops even a record of level 1, and without
    // access level 9 does not help.
    const std::vector<Case> cases = {
        {true, 5, 5, true},  {true, 5, 4, true},   {true, 5, 6, false},
        {true, 0, 1, false}, {false, 9, 1, false}, {true, 9, 9, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "access " << tc.bAccess << ", level " << tc.nLevel
                                        << ", record " << tc.nRecordLevel);
        kvtest::LogCapture capture(tc.nLevel);
        // The capture has to exist before this call, so that it saves the old access flag and can
        // restore it at the end of each pass.
        KovaLogging::getInstance().setAccessAllowed(tc.bAccess);
        EXPECT_EQ(KovaLogging::getInstance().isAccessAllowed(), tc.bAccess);
        EXPECT_EQ(KovaLogging::getInstance().getLogLevel(), tc.nLevel);
        // Both ways of writing a record, the stream with setloglevel and the macro, must obey the
        // same gate. A kept case therefore yields exactly two records, in this order.
        KovaLogging::getInstance() << setloglevel(tc.nRecordLevel) << "direct" << endrecord;
        KOVA_LOG(tc.nRecordLevel) << "macro" << endrecord;
        auto records = capture.records();
        if (tc.bKept) {
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0], std::make_pair(tc.nRecordLevel, std::string("direct")));
            EXPECT_EQ(records[1], std::make_pair(tc.nRecordLevel, std::string("macro")));
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST(Logging, RecordCarriesEveryKindOfValue) {
    kvtest::LogCapture capture(4);
    KOVA_LOG(4) << "text " << KovaString("string ") << 42 << ' ' << -7L << ' '
                << static_cast<short>(-3) << ' ' << 'c' << endrecord;
    EXPECT_TRUE(capture.has("text string 42 -7 -3 c"));
}

TEST(Logging, RecordBelowTheLevelIsNotEvenFormatted) {
    kvtest::LogCapture capture(3);
    int nEvaluated = 0;
    // Counts its own calls, which shows whether the macro skips the whole stream expression or
    // merely discards the finished text.
    auto expensive = [&] {
        ++nEvaluated;
        return KovaString("costly");
    };
    KOVA_LOG(4) << "hidden " << expensive() << endrecord;
    EXPECT_EQ(nEvaluated, 0);
    KOVA_LOG(3) << "shown " << expensive() << endrecord;
    EXPECT_EQ(nEvaluated, 1);
    EXPECT_TRUE(capture.has("shown costly"));
}

TEST(Logging, RecordsOfConcurrentThreadsStayWhole) {
    kvtest::LogCapture capture(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // The thread number stands at both ends of the text, so a record mixed from two
                // threads either fails the pattern or shows two different numbers.
                KOVA_LOG(5) << "thread " << t << " begins record " << i << " and ends it " << t
                            << endrecord;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    auto records = capture.records();
    ASSERT_EQ(records.size(), 800u);
    const std::regex whole(R"(thread (\d) begins record (\d+) and ends it (\d))");
    std::set<std::string> seen;
    for (const auto& r : records) {
        // The match keeps iterators into r.second, so that string must stay alive and unchanged
        // while m is used; it is an element of records here.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.second, m, whole)) << r.second;
        EXPECT_EQ(m[1], m[3]);
        seen.insert(r.second);
    }
    // Thread number and index make each text unique, so 4 times 200 distinct texts mean that none
    // was lost or written twice.
    EXPECT_EQ(seen.size(), 800u);
}

TEST(Logging, EnvironmentSetsLevelAndAccessAndRecordsGoToStandardError) {
    struct Case {
        const char* pszValue; // null: unset
        const char* pszState;
        bool bRecord;
    };
    // The helper's record has level 3: it appears at 3 and 9 but not at 2, although 2 still allows
    // access. An unset, empty or non-numeric value leaves access off and the level at 0.
    const std::vector<Case> cases = {
        {"3", "access 1 level 3", true},  {"9", "access 1 level 9", true},
        {"2", "access 1 level 2", false}, {nullptr, "access 0 level 0", false},
        {"", "access 0 level 0", false},  {"abc", "access 0 level 0", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszValue ? tc.pszValue : "(unset)");
        // Must be set before the child starts, because the child inherits the environment at that
        // moment. The child is declared later and so is gone before the old value returns.
        kvtest::ScopedEnv env("KVSUPT_LOG_LEVEL", tc.pszValue);
        kvtest::ChildProcess child(kvtest::binaryDir() + "/kvsupt_log_helper", {});
        std::string sLine;
        ASSERT_TRUE(child.readLine(sLine));
        EXPECT_EQ(sLine, tc.pszState);
        std::string sRest = child.remainingOutput();
        EXPECT_EQ(child.wait(), 0);
        if (tc.bRecord) {
            // One line: date and time, level, thread id, text.
            const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[3\] \[\d+\] )"
                                  R"(helper record 42\n)");
            // regex_match has to cover all of the remaining output, so a second record or any
            // stray text would fail too.
            EXPECT_TRUE(std::regex_match(sRest, line)) << sRest;
        } else {
            EXPECT_EQ(sRest, "");
        }
    }
}

namespace {

// run() reports through m_started and then blocks on m_go, which gives a test a span in which the
// thread is certainly running. The test sets m_nThrow before start() to choose the ending: 0
// returns 7, 1 throws a KovaException with code 9, 2 throws a standard exception.
class TestThread : public KovaThread {
public:
    TestThread() : KovaThread("test thread") {}
    // The join has to happen here and not in a base destructor: by then the events and the
    // overridden run() that the thread uses would already be gone.
    ~TestThread() override { join(); }

    int run() override {
        m_runThread = std::this_thread::get_id();
        m_started.set();
        // The bounded wait lets the thread end even when a failed assertion leaves the test before
        // m_go is set.
        m_go.wait(10000);
        if (m_nThrow == 1) {
            throw KovaException("TestThread::run: gave up", 9);
        }
        if (m_nThrow == 2) {
            throw std::runtime_error("TestThread::run: standard failure");
        }
        return 7;
    }
    int run(KovaWorkInformation& workInfo) override {
        m_pSeenWorkInfo = &workInfo;
        return run();
    }

    KovaEvent m_started;
    KovaEvent m_go;
    std::thread::id m_runThread;
    int m_nThrow = 0;
    KovaWorkInformation* m_pSeenWorkInfo = nullptr;
};

} // namespace

TEST(Thread, StartRunsRunOnANewThreadAndWaitSeesItEnd) {
    TestThread thread;
    EXPECT_TRUE(thread.wait(0)) << "not started: nothing to wait for";
    ASSERT_TRUE(thread.start());
    EXPECT_FALSE(thread.start()) << "already started";
    // start() returning does not prove that run() has been entered; this wait does. run() then
    // stays blocked on m_go, so the next two checks do not depend on timing.
    ASSERT_TRUE(thread.m_started.wait(10000));
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.wait(20)) << "run() is still blocked";
    thread.m_go.set();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.getResult(), 7);
    // run() stored the id before it set m_started, and the thread has ended, so reading the plain
    // member is no race.
    EXPECT_NE(thread.m_runThread, std::this_thread::get_id());
    EXPECT_EQ(thread.getName(), "test thread");
}

TEST(Thread, WorkInformationSelectsTheOtherRun) {
    TestThread thread;
    KovaWorkInformation info;
    thread.setWorkInfo(&info);
    // Set ahead of start(): the event stays set, so run() passes its wait without blocking.
    thread.m_go.set();
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_EQ(thread.m_pSeenWorkInfo, &info);
}

TEST(Thread, ExceptionInRunEndsOnlyTheThread) {
    struct Case {
        int nThrow;
        const char* pszLogged;
        int nResult;
    };
    // The code of a KovaException becomes the thread's result, here 9; a standard exception
    // carries no code and gives -1.
    for (const Case& tc : std::vector<Case>{{1, "TestThread::run: gave up", 9},
                                            {2, "TestThread::run: standard failure", -1}}) {
        SCOPED_TRACE(tc.pszLogged);
        // Declared before the thread, so the thread is joined before the capture goes away.
        kvtest::LogCapture capture(1);
        TestThread thread;
        thread.m_nThrow = tc.nThrow;
        thread.m_go.set();
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(thread.wait(10000));
        EXPECT_EQ(thread.getResult(), tc.nResult);
        EXPECT_TRUE(capture.contains(tc.pszLogged));
        EXPECT_TRUE(capture.contains("test thread"));
    }
}

TEST(StringUtilities, ConversionsToAndFromCharacterBuffers) {
    EXPECT_EQ(KovaStringFromChar("abc"), "abc");
    EXPECT_EQ(KovaStringFromChar(nullptr), "");

    struct Case {
        KovaString sText;
        std::size_t nSize;
        const char* pszExpected;
    };
    // The size includes the terminating null: "svc" fits into 4, is cut to "sv" at 3, and leaves
    // only the terminator at 1.
    for (const Case& tc : std::vector<Case>{
             {"svc", 6, "svc"}, {"svc", 4, "svc"}, {"svc", 3, "sv"}, {"svc", 1, ""}, {"", 4, ""}}) {
        SCOPED_TRACE(testing::Message() << tc.sText << " into " << tc.nSize);
        char buf[8];
        // The filler makes an overrun visible at buf[nSize]. The largest size, 6, keeps that index
        // inside the 8 bytes.
        std::memset(buf, '#', sizeof buf);
        KovaStringToChar(tc.sText, buf, tc.nSize);
        EXPECT_STREQ(buf, tc.pszExpected);
        EXPECT_EQ(buf[tc.nSize], '#') << "nothing written past the size";
    }
    char cUntouched = '#';
    // With size 0 there is no room even for the terminator, so the single character must survive.
    KovaStringToChar("abc", &cUntouched, 0);
    EXPECT_EQ(cUntouched, '#');
}

TEST(Exception, CarriesTextAndCodeThroughCopies) {
    KovaException e("KovaTest::op: failed.", 104);
    KovaException copy = e;
    EXPECT_EQ(copy.getText(), "KovaTest::op: failed.");
    EXPECT_EQ(copy.getCode(), 104);
    EXPECT_STREQ(copy.what(), "KovaTest::op: failed.");
    copy.pushMessage(L"while testing");
    EXPECT_EQ(copy.popMessage(), L"while testing");
    // Popping removed the only message; a further pop yields an empty string rather than an error.
    EXPECT_EQ(copy.popMessage(), L"");
    copy.setText(KovaString("other"));
    copy.setCode(5);
    EXPECT_EQ(e.getText(), "KovaTest::op: failed.") << "copies are independent";
    EXPECT_EQ(copy.getUText(), L"other");
    EXPECT_EQ(copy.getCode(), 5);
}

TEST(Logging, RecordHandlerMayWriteRecordsItself) {
    kvtest::LogCapture restore(9); // restores level, access and the handler afterwards
    std::vector<std::string> seen;
    KovaLogging::getInstance().setRecordHandler([&seen](int nLevel, const KovaString& sText) {
        seen.push_back(std::to_string(nLevel) + " " + sText);
        // Limits the recursion: the level 5 record triggers one of level 4, which triggers nothing
        // more. A logger that held a non-recursive lock while calling the handler would hang here.
        if (nLevel == 5) {
            KOVA_LOG(4) << "written from the handler" << endrecord;
        }
    });
    KOVA_LOG(5) << "outer" << endrecord;
    // The handler refers to seen, which is destroyed before restore, so it has to be removed while
    // seen still exists.
    KovaLogging::getInstance().setRecordHandler(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"5 outer", "4 written from the handler"}));
}
