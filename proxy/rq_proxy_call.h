// The frame of every call to the proxy on an export's connection (create, send, destroy):
// one more use of the connection before the call, the call inside the host framework's
// exception frame, the shared connection retired after a transport failure, an error record
// for any failure, one less use after the call.
#ifndef ZWX_PROXY_RQ_PROXY_CALL_H
#define ZWX_PROXY_RQ_PROXY_CALL_H

#include <stdint.h>

#include "proxy/zwx_export_server.h"
#include "zwx_status.h"

class RQDataExporterClient;

// UseConnection for the call; its refusal (traced) when the call must not be made.
RQX_Status rqProxyCallBegin(RQDataExporterClient* client);
// After the call: the connection retired on a non-zero function result (or fault) other than
// a local refusal (a result the stub or the runtime gave before sending anything: an argument
// out of range, a request too big for one PDU; no transport failure), the error record ("RPC
// Argument Error" with a local refusal, "RPC Error" with any other result, "RPC Function
// Error" with the proxy's status), then DropConnection. RQX_Success, RQX_InvalidParameter
// for a local refusal, or RQX_RPCError.
RQX_Status rqProxyCallEnd(RQDataExporterClient* client, const char* function,
                          const char* executing, int line, uint32_t result,
                          uint32_t proxyStatus);

// call(uint32_t* proxyStatus) makes the remote call and returns its function result.
template <class Call>
RQX_Status rqProxyCall(RQDataExporterClient* client, const char* function, const char* executing,
                       int line, Call&& call) {
  RQX_Status st = rqProxyCallBegin(client);
  if (st != RQX_Success) return st;
  uint32_t proxyStatus = 0;
  uint32_t result = zwxRpcFrame([&]() -> uint32_t { return call(&proxyStatus); });
  return rqProxyCallEnd(client, function, executing, line, result, proxyStatus);
}

#ifdef ZWX_TEST_SEAMS
// Milliseconds of the status wait of every exporter (0: the exporter's statusTimeout).
void rqTestSetStatusTimeoutMs(int ms);
#endif

#endif
