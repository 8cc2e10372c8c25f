// C boundary of the history file locks: no exception crosses it.
#include "zwx_histlock.h"

#include "history/rq_history_file_access.h"

ZWX_EXPORT RQX_Status ZWX_LockHistoryFile(int oper, char* fileName, int* reserved) {
  try {
    return rqLockHistoryFile(oper, fileName, reserved);
  } catch (...) {
    return RQX_InternalError;
  }
}

ZWX_EXPORT RQX_Status ZWX_UnlockHistoryFile(int oper, char* fileName, int* reserved) {
  try {
    return rqUnlockHistoryFile(oper, fileName, reserved);
  } catch (...) {
    return RQX_InternalError;
  }
}
