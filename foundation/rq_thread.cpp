/*
 * Runs an object's virtual run on a new thread: startThread passes this to threadController, which
 * calls run and drops its result.
 */
#include "foundation/rq_thread.h"

RQThread::RQThread() : threadId() {
  pthread_mutex_init(&mutex, nullptr);
  EVQ_InitEvent(&event);
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
}

RQThread::~RQThread() {
  pthread_mutex_destroy(&mutex);
  EVQ_DestroyEvent(&event);
  pthread_attr_destroy(&attributes);
}

long RQThread::startThread() {
  pthread_t tid;
  if (pthread_create(&tid, &attributes, threadController, this) == 0) {
    threadId = tid;
    // Detached at once, so its resources are reclaimed without a join.
    pthread_detach(tid);
  }
  return 0;
}

void* threadController(void* arg) {
  static_cast<RQThread*>(arg)->run();
  return nullptr;
}
