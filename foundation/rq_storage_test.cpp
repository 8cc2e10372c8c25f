/*
 * Checks the storage routines and RQCNEW through their visible results: zero filling, null on
 * failure, trace text and copied bytes. Failures are injected with rqTestFailMalloc, whose
 * counters are process-wide, so each armed failure is used up within the test that sets it.
 * Counted and Derived keep static counts that show when objects are built and destroyed.
 */
#include "foundation/rq_storage.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/trace_capture.h"

namespace {

TEST(RQStorage, MallocZeroFills) {
  unsigned char* p = static_cast<unsigned char*>(RQMalloc(100, nullptr, "t", 1, "tag"));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
  RQFree(p);
  RQFree(nullptr);  // accepted
}

TEST(RQStorage, MallocFailureGivesNull) {
  // One call is let through, then one fails: a succeeds, b is null, and c succeeds again.
  rqTestFailMalloc(1, 1);
  void* a = RQMalloc(8, nullptr, "t", 1, "a");
  void* b = RQMalloc(8, nullptr, "t", 1, "b");
  void* c = RQMalloc(8, nullptr, "t", 1, "c");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  RQFree(a);
  RQFree(c);
}

TEST(RQStorage, AllocationTraces) {
  TraceCapture cap("zwxmem=0x01");
  void* p = RQMalloc(24, nullptr, "t", 1, "tag");
  RQFree(p);
  EXPECT_TRUE(cap.contains("Alloc storage at 0x"));
  EXPECT_TRUE(cap.contains(". size = 24"));
  EXPECT_TRUE(cap.contains("Freeing 0x"));
}

TEST(RQStorage, Duplicates) {
  char* e = RQStrdup("", nullptr, "t", 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], '\0');
  RQFree(e);
  EXPECT_EQ(RQStrdup(nullptr, nullptr, "t", 1), nullptr);
  char* s = RQStrdup("abc", nullptr, "t", 1);
  EXPECT_STREQ(s, "abc");
  RQFree(s);

  char* z = static_cast<char*>(RQZMemdup("abc", 3, nullptr, "t", 1));
  ASSERT_NE(z, nullptr);
  // Comparing 4 bytes takes in the terminator that RQZMemdup adds after the 3 copied.
  EXPECT_EQ(memcmp(z, "abc\0", 4), 0);
  RQFree(z);
  // The embedded zero shows that the length, not a terminator, bounds the copy.
  char* m = static_cast<char*>(RQMemdup("a\0b", 3, nullptr, "t", 1));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, "a\0b", 3), 0);
  RQFree(m);
  // A negative length, or a null source with a positive length, is refused before any allocation.
  EXPECT_EQ(RQMemdup("x", -1, nullptr, "t", 1), nullptr);
  EXPECT_EQ(RQZMemdup(nullptr, 4, nullptr, "t", 1), nullptr);

  rqTestFailMalloc(0, 1);
  EXPECT_EQ(RQStrdup("abc", nullptr, "t", 1), nullptr);
}

TEST(RQStorage, StampAndClear) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(RQStampStorage(buf, nullptr, "t", 1, "label"), buf);
  EXPECT_EQ(RQStampStorage(nullptr, nullptr, "t", 1, "label"), nullptr);
  EXPECT_EQ(RQClearStorage(buf, 4), buf);
  // Only the first 4 of the 8 bytes are cleared.
  EXPECT_EQ(memcmp(buf, "\0\0\0\0xxxx", 8), 0);
  EXPECT_EQ(RQClearStorage(nullptr, 4), nullptr);
}

TEST(RQStorage, Strupr) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-Xyz9", "ABC-XYZ9"},
      {"", ""},
      {"\xC3\xA9t\xE9", "\xC3\xA9T\xE9"},  // bytes above 127 stay
      {"a{z}`", "A{Z}`"},                  // neighbours of the letters stay
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(RQStrupr(&s[0]), &s[0]);
    EXPECT_EQ(s, c.out);
  }
  EXPECT_EQ(RQStrupr(nullptr), nullptr);
}

class Counted {
 public:
  // The macro's placement new and RQFree-based delete let RQCNEW build this class and plain delete
  // release it.
  RQ_OWNED_OBJECT
  explicit Counted(int v) : value(v) { ++alive; }
  virtual ~Counted() { --alive; }
  int value;
  static int alive;
};
int Counted::alive = 0;

class Derived : public Counted {
 public:
  Derived() : Counted(9) {}
  ~Derived() override { ++destroyed; }
  static int destroyed;
};
int Derived::destroyed = 0;

TEST(RQStorage, ObjectCreation) {
  Counted* c = RQCNEW(Counted, "Counted", 5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 5);
  EXPECT_EQ(Counted::alive, 1);
  delete c;
  EXPECT_EQ(Counted::alive, 0);

  // The delete runs ~Derived and then ~Counted, so destroyed becomes 1 and alive falls back to 0.
  Counted* d = RQCNEW(Derived, "Derived");
  ASSERT_NE(d, nullptr);
  delete d;  // through the virtual destructor
  EXPECT_EQ(Derived::destroyed, 1);
  EXPECT_EQ(Counted::alive, 0);

  // With null from RQMalloc, rqNew returns before it reaches the placement new.
  rqTestFailMalloc(0, 1);
  EXPECT_EQ(RQCNEW(Counted, "Counted", 1), nullptr);
  EXPECT_EQ(Counted::alive, 0);  // no constructor ran
}

}  // namespace
