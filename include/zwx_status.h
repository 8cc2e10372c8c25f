/* Status and severity values of the library, shared with the host.
 *
 * Every operation returns an RQX_Status: 0 is success. The values are fixed; only those with
 * a name text (Dravos::translateErrorCode) print their name, the others print "UNKNOWN". */
#ifndef ZWX_STATUS_H
#define ZWX_STATUS_H

/* In C++ the status enum is 32 bits wide by declaration, so a host status such as 0xFFFF or a
 * value without a name is a valid RQX_Status, as it is in C. */
#ifdef __cplusplus
#include <cstdint>
#define ZWX_STATUS_BASE : int32_t
#else
#define ZWX_STATUS_BASE
#endif

typedef enum RQX_Status ZWX_STATUS_BASE {
  RQX_Success = 0,
  RQX_InvalidParameter = 1,
  RQX_InvalidOutputFormat = 2,
  RQX_NoMemory = 3,
  RQX_InternalError = 4,
  RQX_LogonFailed = 5,
  RQX_InvalidUserid = 6,
  RQX_InvalidPassword = 7,
  RQX_ConnectionFailed = 8,
  RQX_TargetTypeUndetectable = 9,
  RQX_EmailSendFailed = 10,
  RQX_InvalidRecipType = 11,
  RQX_SMTPError = 12,
  RQX_OLEInitializationFailed = 13,
  RQX_InvalidInitCall = 14,
  RQX_SessionStartupFailed = 15,
  RQX_HQSConnectFailed = 16,
  RQX_DSError = 17,
  RQX_EndOfData = 18,
  RQX_InvalidDataType = 19,
  RQX_ODBCError = 20,
  RQX_TableNotFound = 21,
  RQX_ParmDataLengthError = 22,
  RQX_InvalidParameterFormat = 23,
  RQX_InvalidExportType = 24,
  RQX_MetafileFormatError = 25,
  RQX_MetafileNotfound = 26,
  RQX_MetafileIOError = 27,
  RQX_MetafileCloseError = 28,
  RQX_HistoryIOError = 29,
  RQX_HistoryFileNotfound = 30,
  RQX_HistoryCloseError = 31,
  RQX_SocketIOError = 32,
  RQX_GetHostnameError = 33,
  RQX_SMTPConnectError = 34,
  RQX_GetHostByNameError = 35,
  RQX_GetServByNameError = 36,
  RQX_SocketError = 37,
  RQX_SocketServerResponseError = 38,
  RQX_ColumnsNotBound = 39,
  RQX_ColumnsAlreadyBound = 40,
  RQX_NotExporterMessage = 41,
  RQX_InvalidSocketBufferLength = 42,
  RQX_SocketBufferOverflow = 43,
  RQX_MessageParseError = 44,
  RQX_SchemaFormatError = 45,
  RQX_OLEError = 46,
  RQX_RequestRouted = 47,
  RQX_NoListenTask = 48,
  RQX_RPCError = 49,
  RQX_SpreadsheetNotFound = 50,
  RQX_IncompatibleSpreadsheet = 51,
  RQX_NoObjectResolution = 52,
  RQX_ServerDied = 53,
  RQX_PDSLoadError = 54,
  RQX_PDSNotAvailable = 55,
  RQX_RPCRequestHandleError = 56,
  RQX_PropertyNotFound = 57,
  RQX_NoProperties = 58,
  RQX_FlagNotSet = 59,
  RQX_InitJVMError = 60,
  RQX_JavaError = 61,
  RQX_JDBCError = 62,
  RQX_ConfigIOError = 66,
  RQX_ConfigRecordNotFound = 67,
  RQX_RowSkipped = 68,
  RQX_ConfigOpenError = 70,
  RQX_ExportLimitReached = 72,
  RQX_WarehouseProxyNotRegistered = 73,
  RQX_LookupError = 74,
  RQX_InitializationFailed = 75,
  RQX_NotConnected = 79,
  RQX_CreateJavaVMFailed = 81,
  RQX_CompressionUnsupported = 84,
  RQX_CallbackRegistrationFailed = 87,
  RQX_NotifyProtocolMismatch = 88,
  RQX_NoDataFound = 89,
  RQX_NotFound = 90,
  RQX_NoTableName = 91,
  RQX_ObjectNameReplaced = 92,
  RQX_SaveHistoryFailed = 93,
  RQX_DeleteHistoryFailed = 94,
  RQX_SaveMetafileFailed = 95,
  RQX_DeleteMetafileFailed = 96,
  RQX_ExportInProgress = 100,
  RQX_NoRowsExported = 101,
  RQX_ClientShutdown = 102,
  RQX_TranslationError = 200,
  RQX_ServerTimeout = 216,
  RQX_ServerTimeout_BeforeCommit = 217,
  RQX_DBError = 219,
  RQX_SampleCommitError = 220,
  RQX_SampleLogStatusError = 221,
  RQX_RenameDisabled = 226,
  RQX_HistSizeExceeded = 227
} RQX_Status;

typedef enum RQX_Severity {
  RQX_Informational = 1,
  RQX_Warning = 2,
  RQX_Error = 3,
  RQX_Critical = 4,
  RQX_Fatal = 5
} RQX_Severity;

typedef enum RQX_ExportFormat { RQX_TextFormat = 1, RQX_NativeFormat = 2 } RQX_ExportFormat;

typedef enum RQX_ExportType {
  RQX_EmailExporter = 1,
  RQX_DBExporterClient = 2,
  RQX_SpreadsheetExporter = 3,
  RQX_ServerExporter = 5
} RQX_ExportType;

typedef enum RQX_ExportSource {
  RQX_DefaultSource = 1,
  RQX_POP3Source = 5,
  RQX_ServerSource = 6
} RQX_ExportSource;

#endif
