// Client start-up: the once-only creation of every process-wide manager.
//
// initClient runs initClientOnce once per process behind initClientOnceGate and returns the
// status that run reached (initStatus) to this and every later caller; a failed start-up is not
// retried. Only the option word of the very first call reaches start-up (ZWX_OPT_NO_NOTIFY
// sets ZWX_GP_CLIENT_LISTEN, ZWX_OPT_VANTEX sets ZWX_ENV_WELLKNOWNPORT). The int and the
// pointer are passed as 0 and NULL by every caller and are not read. Callers block until the
// first run has finished.
#ifndef ZWX_CONTROL_RQ_CLIENT_INIT_H
#define ZWX_CONTROL_RQ_CLIENT_INIT_H

#include "zwx_status.h"

RQX_Status initClient(unsigned options, int, void*);

// Runs the terminations in reverse dependency order; nothing in the library calls it.
RQX_Status terminateClient();

#endif
