#include "foundation/rq_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Never destroyed: a detached thread may still be leaving the post when the test ends.
EVQ_Event* doneEvent() {
  static EVQ_Event* ev = [] {
    auto* e = new EVQ_Event;
    EVQ_InitEvent(e);
    return e;
  }();
  return ev;
}

class Pinger : public RQThread {
 public:
  long run() override {
    int n = runs.fetch_add(1) + 1;
    EVQ_PostEvent(doneEvent(), static_cast<uint32_t>(n));  // last touch of the object
    return 0;
  }
  std::atomic<int> runs{0};
};

TEST(RQThread, RunsOnADetachedThreadAndCanBeStartedAgain) {
  Pinger p;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(p.startThread(), 0);
    int v = 0;
    EXPECT_EQ(vtlvmwfe(doneEvent(), &v), 0);
    EXPECT_EQ(v, i);
  }
  int state = -1;
  pthread_attr_getdetachstate(&p.attributes, &state);
  EXPECT_EQ(state, PTHREAD_CREATE_JOINABLE);
  // The derived class's event and mutex are usable.
  EVQ_PostEvent(&p.event, 4);
  int v = 0;
  EXPECT_EQ(vtlvmwfe(&p.event, &v), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(pthread_mutex_lock(&p.mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&p.mutex), 0);
}

}  // namespace
