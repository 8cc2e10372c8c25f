// The timer manager: one thread, the timer thread, calls registered handlers at computed
// times, once or periodically, with the first pop at once, one interval after registration,
// on the next 5/10/15/30/60-minute boundary, or at an hour of the day.
//
// Contract:
//  - TheTimerManager is created once per process, by initTimerMgr or by the first static
//    operation; every static operation returns 0 and does nothing when no manager exists.
//  - Handlers run on the timer thread, one at a time, without the chain lock: a handler may
//    add, delete, suspend or resume timers, its own included, and may take other locks. A long
//    handler delays every other timer.
//  - deleteTimer never waits: a timer whose handler is running is taken off the chain at once
//    (its handle no longer resolves) and freed by the timer thread when the handler returns.
//    So the handler's argument must stay valid until a running handler has returned.
//  - A handle is checked against the chain before it is used; another object's alias is
//    refused (2 from deleteTimer).
//  - suspendTimer does not wake the timer thread: when the thread already waits for that
//    timer's pop, the handler is called once more.
//  - The name passed at registration is kept as a pointer (not copied): pass text that lives
//    as long as the timer, a literal for instance.
//  - termTimerMgr (which nothing in the library calls) must not race with other timer calls,
//    and must not be called from a handler.
#ifndef ZWX_RQ_TIMER_H
#define ZWX_RQ_TIMER_H

#include <stdint.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_thread.h"
#include "foundation/zwx_lock.h"
#include "zwx_options.h"

enum RQTimerStatus {
  RQTimer_Success = 0,           // also when no timer manager exists
  RQTimer_NoMemory = 1,          // the manager or an element could not be made
  RQTimer_HandleUnresolved = 2,  // delete: the handle names no timer of the chain
  RQTimer_InvalidHandle = 3,     // suspend, resume: handle 0
  RQTimer_NotFound = 4,          // suspend, resume: no timer with that handle on the chain
};

// State bits of RQTimerElement::flags.
#define ZWX_TIMER_SUSPENDED 0x80000000u
#define ZWX_TIMER_HANDLER_ACTIVE 0x40000000u
#define ZWX_TIMER_DELETE_PENDING 0x20000000u  // off the chain; freed when its handler returns

// popTime of a suspended timer.
#define ZWX_TIMER_SUSPENDED_POP 0x7FFFFFFFll

typedef void (*RQTimerHandler)(void* arg);

class RQTimerElement {
 public:
  RQ_OWNED_OBJECT
  RQTimerElement();  // an empty element: the chain's sentinel
  RQTimerElement(RQTimerHandler handler, RQThread* thread, uint32_t interval, int16_t startHour,
                 void* arg, uint32_t options, const char* name);
  virtual ~RQTimerElement();  // releases the handle

  // First pop at registration (from the clock) and at resume.
  void initTimerElement();
  void calcFirstStartTime();
  void calcFirstStartTimeAt(int64_t now);
  // Next pop of a periodic timer after a pop: the first point of its own schedule after now.
  void calcTimerPop();
  void calcTimerPopAt(int64_t now);
  void calcAlignedStartTime(int64_t now);
  void Suspend();
  void Resume();
  // Traces and calls the handler, or starts the thread object. The manager marks the element
  // ZWX_TIMER_HANDLER_ACTIVE under the chain lock around this call.
  long callHandler();
  void displayTimerPop();

  RQTimerElement* next;
  RQTimerElement* prev;
  uint32_t interval = 0;
  int16_t startHour = -1;
  uint32_t flags = 0;
  uint32_t options = 0;
  int64_t popTime = 0;
  RQTimerHandler handler = nullptr;
  RQThread* thread = nullptr;
  void* arg = nullptr;
  const char* name = "unknown";
  uint32_t handle = 0;

  RQTimerElement(const RQTimerElement&) = delete;
  RQTimerElement& operator=(const RQTimerElement&) = delete;
};

class RQTimer : public RQThread {
 public:
  RQTimer();
  ~RQTimer() override;  // deletes every timer, stops the timer thread and waits for its end
  long run() override;

  // Starts the timer thread; false when it could not be created.
  bool start();

  static RQTimerStatus addTimer(RQTimerHandler handler, unsigned interval, short startHour,
                                void* arg, unsigned options, const char* name,
                                unsigned* handleOut);
  static RQTimerStatus addTimer(RQThread* thread, unsigned interval, short startHour, void* arg,
                                unsigned options, const char* name, unsigned* handleOut);
  static RQTimerStatus deleteTimer(unsigned handle);
  static RQTimerStatus suspendTimer(unsigned handle);
  static RQTimerStatus resumeTimer(unsigned handle);
  static RQTimerStatus shutdownTimerManager();

  RQTimerStatus addTimerElement(RQTimerHandler handler, unsigned interval, short startHour,
                                void* arg, unsigned options, const char* name,
                                unsigned* handleOut);
  RQTimerStatus addTimerElement(RQThread* thread, unsigned interval, short startHour, void* arg,
                                unsigned options, const char* name, unsigned* handleOut);
  RQTimerStatus deleteTimerElement(unsigned handle);
  RQTimerStatus suspendTimerElement(unsigned handle);
  RQTimerStatus resumeTimerElement(unsigned handle);
  // The chain element with that handle, or NULL; the caller holds chainLock.
  RQTimerElement* findTimer(unsigned handle);

  bool exitRequested() const { return quit_.load(std::memory_order_acquire); }

  static int initRQTimerOnceGate;

  RQTimerElement chain;  // sentinel of the circular list, in registration order
  EVQ_Event wakeEvent;   // 1: the chain changed; 2: end the thread
  EVQ_Event exitEvent;   // 1 posted by the timer thread as its last act
  ZWX_Lock chainLock;    // the chain, every element's links, flags and popTime

 private:
  RQTimerStatus addElement(RQTimerElement* e, unsigned* handleOut);
  // The chain holds this very element (identity and handle); caller holds chainLock.
  bool onChain(const void* element, uint32_t handle) const;
  void popElement(RQTimerElement* e, uint32_t handle);
  static void unlink(RQTimerElement* e);

  std::atomic<bool> quit_{false};  // sticky: a later wake cannot overwrite the exit request
  bool threadStarted_ = false;
};

class RQTimerThread : public RQThread {
 public:
  RQTimerThread(unsigned interval, short startHour, void* arg, unsigned options,
                const char* name);
  ~RQTimerThread() override;
  // Registers this object as a thread-object timer with its stored settings.
  RQTimerStatus startTimer();

  uint32_t interval;
  int16_t startHour;
  char* arg;  // own copy of the argument as a text, or NULL
  uint32_t options;
  char* name;  // own copy, or NULL
  uint32_t handle = 0;
};

extern RQSingletonPtr<RQTimer> TheTimerManager;
extern RQTimerStatus initTimerStatus;

RQTimerStatus initTimerMgr();
#ifdef ZWX_TEST_SEAMS
// With true, the timer thread of a manager created from now on does not start (tests only).
void rqTestFailTimerStart(bool fail);
#endif
void initTimerManagerOnce(void*);
RQTimerStatus termTimerMgr();

// The schedule as pure functions of "now" (seconds since the epoch; local time as TZ gives).
// Next pop of a periodic timer: popTime plus whole intervals, the first after now (an interval
// of 0 counts as 1 second).
int64_t rqTimerNextPop(int64_t popTime, uint32_t interval, int64_t now);
// Aligned first pop: the next 5/10/15/30/60-minute boundary for intervals of 300/600/900/
// 1800/3600 seconds; a start hour of 0-23 overrides that with that hour today, or tomorrow
// when the hour has come. now when nothing applies or the conversion fails (*failed set).
int64_t rqTimerAlignedStart(int64_t now, uint32_t interval, int16_t startHour, bool* failed);
// First pop at registration or resume.
int64_t rqTimerFirstPop(int64_t now, uint32_t interval, int16_t startHour, uint32_t options);
// The element the timer thread waits for: the earliest pop at or before *deadline among the
// elements not suspended, the latest registered on ties; *deadline becomes its pop time.
RQTimerElement* rqTimerSelect(RQTimerElement* sentinel, int64_t* deadline);

#endif
