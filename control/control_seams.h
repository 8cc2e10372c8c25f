// Test seams of the export control (test builds only).
//
// ZWX_TEST_SEAMS_ARM arms them at client start-up in a process that loads the seam build of the
// library, as a comma-separated list:
//   timer-start-fail     the timer manager's thread does not start (start-up gives 75)
//   worker-start-fail    the status manager's worker thread does not start
//   batch-wait=N         pure-event batch wait of N seconds
//   export-fault=K[/N]   the N (default 1) direct-export jobs after K others fault inside the job
#ifndef ZWX_CONTROL_CONTROL_SEAMS_H
#define ZWX_CONTROL_CONTROL_SEAMS_H

#ifdef ZWX_TEST_SEAMS
void rqArmControlSeamsFromEnv();
// The `count` direct-export jobs after `skip` others raise a fault before their route step.
void rqTestFaultExportJobs(int skip, int count);
// True (once per armed job) when this job is to fault.
bool rqTestTakeExportFault();
#endif

#endif
