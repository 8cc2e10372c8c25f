// RQThread: a thread object whose startThread runs the virtual run on a new detached thread.
// The object must outlive run; nothing joins the thread.
#ifndef ZWX_RQ_THREAD_H
#define ZWX_RQ_THREAD_H

#include <pthread.h>

#include "foundation/evq_event.h"
#include "foundation/rq_storage.h"

class RQThread {
 public:
  RQ_OWNED_OBJECT
  RQThread();
  virtual ~RQThread();
  virtual long run() = 0;
  long startThread();  // 0 in every case; a failed creation leaves the object without a thread

  pthread_t threadId;
  pthread_mutex_t mutex;  // for the derived class's use
  EVQ_Event event;        // for the derived class's use
  pthread_attr_t attributes;

  RQThread(const RQThread&) = delete;
  RQThread& operator=(const RQThread&) = delete;
};

void* threadController(void* arg);

#endif
