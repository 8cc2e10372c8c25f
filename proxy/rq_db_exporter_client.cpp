/*
 * Turns the targets and names of a database export into the eight strings of the proxy's create
 * request, and keeps the text of the first server-information callback. specifyTarget has to come
 * before buildRouteParameters, because a field still unset is sent as an empty string. The
 * callback may arrive on another thread; one bit in the inherited flags word decides which
 * callback is kept.
 */
#include "proxy/rq_db_exporter_client.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxdbcl");

RQDBExporterClient::RQDBExporterClient(RQExporterParameters* p)
    : RQDataExporterClient(RQX_DBExporterClient, p) {
  // Makes serverInfo a valid empty string until a callback brings a text.
  memset(serverInfo, 0, sizeof serverInfo);
}

RQDBExporterClient::~RQDBExporterClient() {
  // First, so that no callback reaches this object while its parts are being destroyed.
  releaseCallbackAlias();
  for (char** s : {&target1, &target2, &target3}) {
    if (*s != nullptr) RQFree(*s);
    *s = nullptr;
  }
}

RQX_Status RQDBExporterClient::initInstance() { return RQX_Success; }

// A target whose copy fails stays NULL and the call still succeeds, so a later call can set it.
RQX_Status RQDBExporterClient::specifyTarget(char* t1, char* t2, char* t3, char* objectName,
                                             char* applName, char* tableName) {
  char* const args[3] = {t1, t2, t3};
  char** const fields[3] = {&target1, &target2, &target3};
  for (int i = 0; i < 3; ++i) {
    if (*fields[i] == nullptr && args[i] != nullptr && *args[i] != '\0')
      *fields[i] = RQStrdup(args[i], this, __FILE__, __LINE__);
  }
  (void)RQDataExporterCommon::specifyTarget(objectName, applName, tableName);
  return RQX_Success;
}

RQX_Status RQDBExporterClient::buildRouteParameters(RPCVarChar** r1, RPCVarChar** r2,
                                                    RPCVarChar** r3, RPCVarChar** r4,
                                                    RPCVarChar** r5, RPCVarChar** r6,
                                                    RPCVarChar** r7, RPCVarChar** r8) {
  // The longest value, "-2147483648", needs 11 characters and the NUL.
  char options[16];
  uint32_t word = parms != nullptr ? parms->optionFlags : 0;
  // The flag word is printed as signed, so 0x80000000 becomes "-2147483648".
  snprintf(options, sizeof options, "%d", static_cast<int>(static_cast<int32_t>(word)));
  // The table comes before the object here, the reverse of specifyTarget, and the application name
  // is not sent.
  const char* const texts[8] = {target1, target2,    target3, _tableName,
                                _objectName, options, nullptr, nullptr};
  RPCVarChar** const outs[8] = {r1, r2, r3, r4, r5, r6, r7, r8};
  for (int i = 0; i < 8; ++i) {
    // Length 0 means the whole string. After a failure, the strings already built stay with the
    // caller, who must free them.
    RQX_Status st = buildRPCVarChar(texts[i], 0, outs[i]);
    if (st != RQX_Success) return st;
  }
  return RQX_Success;
}

RQX_Status RQDBExporterClient::postServerInfo(unsigned infoFlags, unsigned, unsigned, unsigned,
                                              unsigned, unsigned, unsigned, char* text) {
  // Only the first callback is kept, also when two arrive at once.
  uint32_t before = flags.fetch_or(ZWX_EXPFLAG_SERVERINFO);
  // fetch_or returned the earlier word, so of two simultaneous callers just one finds the bit
  // clear and writes serverInfo. The bit is set before the text is copied: it says that a callback
  // came, not that the text is complete.
  if ((before & ZWX_EXPFLAG_SERVERINFO) != 0) {
    RQ_TRACE_ALWAYS("Server Info already posted for 0x%.08X",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    return RQX_Success;
  }
  if ((infoFlags & ZWX_INFO_SERVERTEXT) != 0 && text != nullptr) {
    // Reads at most 16 characters, so a longer text is cut and index 16 still has room for the
    // NUL.
    size_t n = strnlen(text, ZWX_SERVERINFO_SIZE - 1);
    memcpy(serverInfo, text, n);
    serverInfo[n] = '\0';
  }
  return RQX_Success;
}
