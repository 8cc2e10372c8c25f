// RQDBExporterClient: the warehouse-proxy exporter of a database export. It adds the export
// type (2), the three target strings, the eight route parameters of the create request and
// the keeping of the proxy's first server-information callback.
#ifndef ZWX_PROXY_RQ_DB_EXPORTER_CLIENT_H
#define ZWX_PROXY_RQ_DB_EXPORTER_CLIENT_H

#include "proxy/rq_data_exporter_client.h"

#define ZWX_SERVERINFO_SIZE 17  // 16 characters and the NUL
// Bit of postServerInfo's infoFlags: the callback carries a server-information text.
#define ZWX_INFO_SERVERTEXT 0x80000000u

class RQDBExporterClient : public RQDataExporterClient {
 public:
  explicit RQDBExporterClient(RQExporterParameters* parms);
  ~RQDBExporterClient() override;

  RQX_Status initInstance() override;
  // Keeps only the first server-information callback (atomically, whichever thread posts
  // it); its text, when infoFlags has ZWX_INFO_SERVERTEXT, cut to 16 characters. A later one
  // is traced and ignored. Always RQX_Success.
  RQX_Status postServerInfo(unsigned infoFlags, unsigned word1, unsigned short1,
                            unsigned short2, unsigned routeStatus, unsigned word2,
                            unsigned word3, char* text) override;
  // r1 target1, r2 target2, r3 target3, r4 table, r5 object, r6 optionFlags as "%d", r7 and
  // r8 empty; built in order, the first failure returned with the later ones untouched.
  RQX_Status buildRouteParameters(RPCVarChar** r1, RPCVarChar** r2, RPCVarChar** r3,
                                  RPCVarChar** r4, RPCVarChar** r5, RPCVarChar** r6,
                                  RPCVarChar** r7, RPCVarChar** r8) override;

  // Targets and names are set only while unset and only from non-empty arguments.
  RQX_Status specifyTarget(char* target1, char* target2, char* target3, char* objectName,
                           char* applName, char* tableName);
  using RQDataExporterCommon::specifyTarget;

  char serverInfo[ZWX_SERVERINFO_SIZE];
  char* target1 = nullptr;  // warehouse data-source name
  char* target2 = nullptr;  // warehouse user id
  char* target3 = nullptr;
};

#endif
