/*
 * Forwards each ZWX_Lock operation to the SYS1 lock record it holds.
 */
#include "foundation/zwx_lock.h"

ZWX_Lock::ZWX_Lock() { SYS1_InitializeLock(&record_); }
ZWX_Lock::~ZWX_Lock() { SYS1_DestroyLock(&record_); }
void ZWX_Lock::lock() { SYS1_GetLock(&record_); }
void ZWX_Lock::unlock() { SYS1_ReleaseLock(&record_); }
