/* History file locks shared by the host's history writer and the library.
 *
 * 1. The lock is exclusive and keyed by the exact file-name string (case-sensitive, at most
 *    517 characters; longer names are refused with RQX_InvalidParameter).
 * 2. ZWX_LockHistoryFile waits without a time limit until the name is free. The lock records
 *    no owner: any thread may unlock it, and a holder that locks the same name again waits
 *    like any other caller. Pair every lock with one unlock of the same name.
 * 3. Only operation code ZWX_HISTFILE_DEFAULT (0) is carried out; other codes give
 *    RQX_InvalidParameter.
 * 4. `reserved`, when not NULL, receives 0 on every path.
 * 5. Results: RQX_Success; RQX_InvalidParameter (NULL/empty/too long name, unsupported code);
 *    RQX_NoMemory (the lock manager could not be created); RQX_InternalError (no record for
 *    the name could be made, or an unlock of an unknown name or of a free lock).
 * 6. Both may be called before any export has started the client. */
#ifndef ZWX_HISTLOCK_H
#define ZWX_HISTLOCK_H

#include "zwx_export.h"
#include "zwx_status.h"

#define ZWX_HISTFILE_DEFAULT 0
#define ZWX_HISTFILE_READ 1
#define ZWX_HISTFILE_WRITE 2

#ifdef __cplusplus
extern "C" {
#endif

ZWX_EXPORT RQX_Status ZWX_LockHistoryFile(int oper, char* fileName, int* reserved);
ZWX_EXPORT RQX_Status ZWX_UnlockHistoryFile(int oper, char* fileName, int* reserved);

#ifdef __cplusplus
}
#endif

#endif
