// Records of the export server interface (ZWX_EXPORT_SERVER_v100) and of the status
// callback (ZWX_EXPORT_CALLBACK_v100), as they travel: one codec for each, used by the
// simulator and by its test client. Written from the record layouts, apart from the
// library's own marshalling, so that the two cannot share a fault.
//
// Offsets count from the first byte of the body; u16 aligned to 2, u32 to 4, padding 0.
//
// Conformant-varying values travel as u16 MAX (capacity), the fixed fields, u16 COUNT, then
// COUNT elements. A COUNT above its capacity is refused (fault 0x1C000007).
//   RPCVarChar     u16 MAX = len+1 | u32 len | u16 COUNT = len+1 | COUNT chars, NUL included
//   property list  u16 MAX = last+1 | u32 last index | u16 COUNT | COUNT elements
//   V610 element   u16 dsDataType, dataLen, scale, prec | u32 0 | u32 0 | u16 pname len |
//                  u16 cname len | 64 bytes property name | 10 bytes column name
//   V101 element   as V610 without the column-name length and the column name
//
// Requests
//   op 1 SendData       0 u16 MAX = maxIndex+1 | 4 ten u32 header words (5 flags,
//                       0x80000000 last; 8 server handle; 9 rows) | 44 u32 lastIndex |
//                       48 u32 maxIndex | 52 u16 COUNT = lastIndex+1 | 54 the data bytes
//   op 2 Destroy        0 u32 server handle
//   op 3 QueryServer    0 RPCVarChar (in,out)
//   op 4/5 Create       0 u32 client handle | 4 u16 export type | 6 u16 export format |
//                       8 u32 | 12 u32 | 16 u16 | 18 u16 | 20 u16 columns | 22 u16 row length |
//                       24 13 (op 4) or 14 (op 5) RPCVarChar | property list | RPCVarChar
//   callback op 0       0 u32 client handle | 4 u32 infoFlags | 8 u32 word1 | 12 i16 short1 |
//   PostStatus          14 i16 short2 | 16 u32 routeStatus | 20 u32 word2 | 24 u32 word3 |
//                       28 RPCVarChar text
// Replies: the [out] values in order, then the u32 function result.
//   op 1, 2, PostStatus u32 status | u32 result
//   op 4, 5             u32 server handle | u32 status | u32 result
//   op 3                u16 level | u32 word1 | u32 word2 | u32 word3 | RPCVarChar text |
//                       u32 status | u32 result; the text COUNT may not exceed the request's
#ifndef WHSIM_EXPORT_RECORDS_H
#define WHSIM_EXPORT_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "record_reader.h"
#include "record_writer.h"

namespace whsim {

// Fault of a count above its capacity, and of any other stub data that does not decode.
constexpr uint32_t kFaultBadCount = 0x1C000007;

enum ExportOp : uint16_t {
  kOpCreate = 0,
  kOpSendData = 1,
  kOpDestroy = 2,
  kOpQueryServerInfo = 3,
  kOpCreateV101 = 4,
  kOpCreateV610 = 5,
};

constexpr uint32_t kLastBufferFlag = 0x80000000u;
constexpr size_t kPropNameSize = 64;
constexpr size_t kColNameSize = 10;

struct VarChar {
  uint16_t max = 1;
  uint32_t len = 0;
  uint16_t count = 1;
  std::string text;  // the characters before the first NUL of the COUNT received
  bool terminated = true;  // a NUL was the last of the COUNT characters
};

// A VarChar as a well-behaved sender writes it.
VarChar MakeVarChar(const std::string& text);

struct PropertyRecord {
  uint16_t dsDataType = 0;
  uint16_t dataLen = 0;
  uint16_t scale = 0;
  uint16_t prec = 0;
  uint32_t zero1 = 0;
  uint32_t zero2 = 0;
  uint16_t propNameLen = 0;
  uint16_t colNameLen = 0;  // V610 only
  std::string propName;     // kPropNameSize raw bytes
  std::string colName;      // kColNameSize raw bytes (V610 only)

  std::string PropName() const;  // the first propNameLen bytes (at most the field)
  std::string ColName() const;
};

struct CreateRequest {
  uint32_t clientRequestHandle = 0;
  uint16_t exportType = 0;
  uint16_t exportFormat = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint16_t short1 = 0;
  uint16_t short2 = 0;
  uint16_t numColumns = 0;
  uint16_t rowLength = 0;
  std::vector<VarChar> strings;  // 14 for op 5, 13 for op 4
  uint16_t listMax = 0;
  uint32_t listLastIndex = 0;
  std::vector<PropertyRecord> properties;
  VarChar last;
};

struct SendDataRequest {
  uint16_t max = 0;
  uint32_t header[10] = {};
  uint32_t lastIndex = 0;
  uint32_t maxIndex = 0;
  std::string data;  // COUNT bytes

  uint32_t flags() const { return header[5]; }
  uint32_t serverHandle() const { return header[8]; }
  uint32_t rows() const { return header[9]; }
  bool last() const { return (header[5] & kLastBufferFlag) != 0; }
};

struct ServerInfoReply {
  uint16_t level = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  VarChar text;
  uint32_t status = 0;
  uint32_t result = 0;
};

struct PostStatusRequest {
  uint32_t clientRequestHandle = 0;
  uint32_t infoFlags = 0;
  uint32_t word1 = 0;
  int16_t short1 = 0;
  int16_t short2 = 0;
  uint32_t routeStatus = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  VarChar text;
};

struct CreateReply {
  uint32_t serverHandle = 0;
  uint32_t status = 0;
  uint32_t result = 0;
};

struct StatusReply {
  uint32_t status = 0;
  uint32_t result = 0;
};

// Number of strings before the property list of a create operation (0 for other ops).
size_t CreateStringCount(uint16_t op);

// Decoders: false with a reason when the bytes do not hold the record exactly (short,
// trailing bytes, COUNT above capacity, inconsistent counts). A decoder of requests the
// simulator serves is strict: it refuses what a well-behaved sender never writes.
bool DecodeVarChar(RecordReader& r, VarChar* v, std::string* why);
bool DecodeCreateRequest(const void* data, size_t len, uint32_t drep, uint16_t op,
                         CreateRequest* req, std::string* why);
bool DecodeSendDataRequest(const void* data, size_t len, uint32_t drep, SendDataRequest* req,
                           std::string* why);
bool DecodeDestroyRequest(const void* data, size_t len, uint32_t drep, uint32_t* handle,
                          std::string* why);
bool DecodeQueryRequest(const void* data, size_t len, uint32_t drep, VarChar* text,
                        std::string* why);
bool DecodePostStatusRequest(const void* data, size_t len, uint32_t drep, PostStatusRequest* req,
                             std::string* why);
bool DecodeCreateReply(const void* data, size_t len, uint32_t drep, CreateReply* reply,
                       std::string* why);
bool DecodeStatusReply(const void* data, size_t len, uint32_t drep, StatusReply* reply,
                       std::string* why);
// offeredCount: the COUNT of the text the request carried (the reply's capacity).
bool DecodeServerInfoReply(const void* data, size_t len, uint32_t drep, uint16_t offeredCount,
                           ServerInfoReply* reply, std::string* why);

void EncodeVarChar(RecordWriter& w, const VarChar& v);
void EncodeCreateRequest(RecordWriter& w, uint16_t op, const CreateRequest& req);
void EncodeSendDataRequest(RecordWriter& w, const SendDataRequest& req);
void EncodeDestroyRequest(RecordWriter& w, uint32_t handle);
void EncodeQueryRequest(RecordWriter& w, const VarChar& text);
void EncodePostStatusRequest(RecordWriter& w, const PostStatusRequest& req);
void EncodeCreateReply(RecordWriter& w, const CreateReply& reply);
void EncodeStatusReply(RecordWriter& w, const StatusReply& reply);
void EncodeServerInfoReply(RecordWriter& w, const ServerInfoReply& reply);

// A SendData request for data as a well-behaved sender fills it.
SendDataRequest MakeSendData(uint32_t serverHandle, const std::string& data, uint32_t rows,
                             bool last);

}  // namespace whsim

#endif
