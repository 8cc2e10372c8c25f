/*
 * Translates the export and callback records between structs and their byte form. Decoders read
 * the fields in wire order, compare the redundant counts and finish by refusing leftover bytes; on
 * failure the output struct may be partly filled. Encoders write the same order but check nothing,
 * so the caller answers for consistent counts, which MakeVarChar and MakeSendData supply. A change
 * to the field order has to be made in both halves of a pair. Many reads go unchecked until a
 * later ok() test, which relies on the reader remembering an earlier failure.
 */
#include "export_records.h"

#include <algorithm>
#include <cstring>

namespace whsim {

namespace {

// Returns false so that a decoder can report and leave in one statement; why may be null.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

bool Short(const RecordReader& r, std::string* why, const char* what) {
  if (why) {
    *why = std::string(what) + ": record ends at byte " + std::to_string(r.offset());
  }
  return false;
}

// A string as a well-behaved sender writes it: MAX = COUNT = len + 1, one NUL, at the end.
bool CheckVarChar(const VarChar& v, std::string* why) {
  // For "abc" the counts are MAX 4, len 3, COUNT 4. COUNT 0 is refused first, because a len of
  // 0xFFFFFFFF plus 1 wraps to 0 and would otherwise match it.
  if (v.count == 0 || v.max != v.count || uint32_t{v.count} != v.len + 1u) {
    return Fail(why, "string counts disagree (MAX, len, COUNT)");
  }
  // Also refuses an inner NUL: with COUNT 4 and the characters a, NUL, b, NUL, the first NUL is at
  // 1, not 3, so terminated is false.
  if (!v.terminated || v.text.size() + 1 != v.count) {
    return Fail(why, "string not terminated by its last character");
  }
  return true;
}

// A short record is reported before trailing bytes are looked for, since the remaining count means
// little after a failed read.
bool Finish(const RecordReader& r, std::string* why, const char* what) {
  if (!r.ok()) return Short(r, why, what);
  if (!r.AtEnd()) {
    if (why) *why = std::string(what) + ": " + std::to_string(r.remaining()) + " trailing bytes";
    return false;
  }
  return true;
}

}  // namespace

VarChar MakeVarChar(const std::string& text) {
  VarChar v;
  // Cuts at the first NUL, or at 65534 characters so that the size plus the NUL still fits the
  // 16-bit counts. find gives npos when there is no NUL, and min then picks the limit.
  std::string t = text.substr(0, std::min(text.find('\0'), size_t{65534}));
  v.len = static_cast<uint32_t>(t.size());
  v.max = v.count = static_cast<uint16_t>(t.size() + 1);
  v.text = t;
  v.terminated = true;
  return v;
}

// The length field decides where the name ends, not the NUL padding, and it is capped by the bytes
// actually held.
std::string PropertyRecord::PropName() const {
  return propName.substr(0, std::min<size_t>(propNameLen, propName.size()));
}

std::string PropertyRecord::ColName() const {
  return colName.substr(0, std::min<size_t>(colNameLen, colName.size()));
}

size_t CreateStringCount(uint16_t op) {
  switch (op) {
    case kOpCreate:
    case kOpCreateV101:
      return 13;
    case kOpCreateV610:
      return 14;
    default:
      return 0;
  }
}

// Checks just that COUNT fits MAX; callers that want the strict form add CheckVarChar.
bool DecodeVarChar(RecordReader& r, VarChar* v, std::string* why) {
  if (!r.U16(&v->max) || !r.U32(&v->len) || !r.U16(&v->count)) return Short(r, why, "string");
  if (v->count > v->max) return Fail(why, "string COUNT above its MAX");
  std::string chars;
  if (!r.Chars(v->count, &chars)) return Short(r, why, "string characters");
  size_t nul = chars.find('\0');
  // The empty test matters: with no characters, size() - 1 wraps to the same value as npos and the
  // string would count as terminated.
  v->terminated = !chars.empty() && nul == chars.size() - 1;
  v->text = chars.substr(0, nul);
  return true;
}

bool DecodeCreateRequest(const void* data, size_t len, uint32_t drep, uint16_t op,
                         CreateRequest* req, std::string* whyOut) {
  std::string local;
  // A local string stands in for a null whyOut, because the reason is read back below to put the
  // string's number in front of it.
  std::string* why = whyOut ? whyOut : &local;
  size_t nStrings = CreateStringCount(op);
  // The string count alone cannot decide this, as kOpCreate also has one but is not decoded here.
  if (op != kOpCreateV101 && op != kOpCreateV610) return Fail(why, "not a create operation");
  RecordReader r(data, len, drep);
  r.U32(&req->clientRequestHandle);
  r.U16(&req->exportType);
  r.U16(&req->exportFormat);
  r.U32(&req->word1);
  r.U32(&req->word2);
  r.U16(&req->short1);
  r.U16(&req->short2);
  r.U16(&req->numColumns);
  r.U16(&req->rowLength);
  if (!r.ok()) return Short(r, why, "create header");
  // Sized by the operation, since the record carries no count of its strings. Assigning fresh
  // values also clears what a reused request held.
  req->strings.assign(nStrings, VarChar());
  for (size_t i = 0; i < nStrings; ++i) {
    if (!DecodeVarChar(r, &req->strings[i], why) || !CheckVarChar(req->strings[i], why)) {
      if (why) *why = "create string " + std::to_string(i + 1) + ": " + *why;
      return false;
    }
  }
  uint16_t count = 0;
  if (!r.U16(&req->listMax) || !r.U32(&req->listLastIndex) || !r.U16(&count)) {
    return Short(r, why, "property list header");
  }
  if (count > req->listMax) return Fail(why, "property list COUNT above its MAX");
  // Three properties travel as MAX 3, last index 2, COUNT 3. An empty list has MAX 0, COUNT 0 and
  // a last index of all ones, which wraps to 0 and passes.
  if (count != req->listMax || uint32_t{count} != req->listLastIndex + 1u) {
    return Fail(why, "property list counts disagree (MAX, last index, COUNT)");
  }
  // Fewer properties than columns are accepted. This also bounds the allocation that follows.
  if (count > req->numColumns) return Fail(why, "more properties than columns");
  bool v610 = op == kOpCreateV610;
  req->properties.assign(count, PropertyRecord());
  for (PropertyRecord& p : req->properties) {
    r.Align(2);
    r.U16(&p.dsDataType);
    r.U16(&p.dataLen);
    r.U16(&p.scale);
    r.U16(&p.prec);
    r.U32(&p.zero1);
    r.U32(&p.zero2);
    r.U16(&p.propNameLen);
    // For V101 the column-name length stays 0 and the column name empty, so the length check below
    // holds for both forms.
    if (v610) r.U16(&p.colNameLen);
    r.Bytes(kPropNameSize, &p.propName);
    if (v610) r.Bytes(kColNameSize, &p.colName);
    if (!r.ok()) return Short(r, why, "property element");
    // A length equal to the field size is allowed; such a name fills its field without a NUL.
    if (p.propNameLen > kPropNameSize || p.colNameLen > kColNameSize) {
      return Fail(why, "property name length beyond its field");
    }
  }
  if (!DecodeVarChar(r, &req->last, why) || !CheckVarChar(req->last, why)) {
    if (why) *why = "last create string: " + *why;
    return false;
  }
  return Finish(r, why, "create request");
}

bool DecodeSendDataRequest(const void* data, size_t len, uint32_t drep, SendDataRequest* req,
                           std::string* why) {
  RecordReader r(data, len, drep);
  r.U16(&req->max);
  for (uint32_t& word : req->header) r.U32(&word);
  r.U32(&req->lastIndex);
  r.U32(&req->maxIndex);
  uint16_t count = 0;
  r.U16(&count);
  if (!r.ok()) return Short(r, why, "send buffer header");
  if (count > req->max) return Fail(why, "buffer COUNT above its MAX");
  // The indexes are the data length - 1 (all ones for an empty buffer), so both + 1 must
  // equal the 16-bit counts without wrapping past them.
  uint64_t last1 = (uint64_t{req->lastIndex} + 1) & 0xFFFFFFFFu;
  uint64_t max1 = (uint64_t{req->maxIndex} + 1) & 0xFFFFFFFFu;
  // For 3 data bytes both indexes are 2 and both counts 3. The sums are compared in full width, so
  // a last index of 65536 gives 65537 and cannot pass for a COUNT of 1.
  if (last1 != count || max1 != req->max) {
    return Fail(why, "buffer counts disagree with its indexes");
  }
  if (!r.Bytes(count, &req->data)) return Short(r, why, "buffer data");
  return Finish(r, why, "send buffer");
}

bool DecodeDestroyRequest(const void* data, size_t len, uint32_t drep, uint32_t* handle,
                          std::string* why) {
  RecordReader r(data, len, drep);
  r.U32(handle);
  return Finish(r, why, "destroy request");
}

bool DecodeQueryRequest(const void* data, size_t len, uint32_t drep, VarChar* text,
                        std::string* why) {
  RecordReader r(data, len, drep);
  if (!DecodeVarChar(r, text, why)) return false;
  // After this check MAX equals COUNT, so the count received is also the capacity the sender
  // declared.
  if (!CheckVarChar(*text, why)) return false;
  return Finish(r, why, "server information request");
}

bool DecodePostStatusRequest(const void* data, size_t len, uint32_t drep, PostStatusRequest* req,
                             std::string* why) {
  RecordReader r(data, len, drep);
  r.U32(&req->clientRequestHandle);
  r.U32(&req->infoFlags);
  r.U32(&req->word1);
  r.I16(&req->short1);
  r.I16(&req->short2);
  r.U32(&req->routeStatus);
  r.U32(&req->word2);
  r.U32(&req->word3);
  if (!r.ok()) return Short(r, why, "status callback");
  // CheckVarChar is not applied here: a text with disagreeing len or no final NUL still decodes,
  // and the caller can look at terminated.
  if (!DecodeVarChar(r, &req->text, why)) return false;
  return Finish(r, why, "status callback");
}

bool DecodeCreateReply(const void* data, size_t len, uint32_t drep, CreateReply* reply,
                       std::string* why) {
  RecordReader r(data, len, drep);
  r.U32(&reply->serverHandle);
  r.U32(&reply->status);
  r.U32(&reply->result);
  return Finish(r, why, "create reply");
}

bool DecodeStatusReply(const void* data, size_t len, uint32_t drep, StatusReply* reply,
                       std::string* why) {
  RecordReader r(data, len, drep);
  r.U32(&reply->status);
  r.U32(&reply->result);
  return Finish(r, why, "status reply");
}

bool DecodeServerInfoReply(const void* data, size_t len, uint32_t drep, uint16_t offeredCount,
                           ServerInfoReply* reply, std::string* why) {
  RecordReader r(data, len, drep);
  r.U16(&reply->level);
  r.U32(&reply->word1);
  r.U32(&reply->word2);
  r.U32(&reply->word3);
  if (!r.ok()) return Short(r, why, "server information reply");
  // Only the COUNT is bounded by what was offered; the reply's MAX is not read.
  uint16_t max = 0;
  uint16_t count = 0;
  r.U16(&max);
  r.U32(&reply->text.len);
  r.U16(&count);
  if (!r.ok()) return Short(r, why, "server information text");
  // The text is read field by field because DecodeVarChar would compare COUNT with the reply's own
  // MAX. With 100 offered, a reply of MAX 1 and COUNT 12 passes, while COUNT 101 is refused before
  // its characters are read.
  if (count > offeredCount) return Fail(why, "server information text longer than offered");
  std::string chars;
  if (!r.Chars(count, &chars)) return Short(r, why, "server information text");
  reply->text.max = max;
  reply->text.count = count;
  size_t nul = chars.find('\0');
  reply->text.terminated = !chars.empty() && nul == chars.size() - 1;
  reply->text.text = chars.substr(0, nul);
  // Being u32, status starts on a multiple of 4 after the text: the characters begin at offset 26,
  // so a COUNT of 5 ends at 31 and status is at 32.
  r.U32(&reply->status);
  r.U32(&reply->result);
  return Finish(r, why, "server information reply");
}

// COUNT decides how many characters go out: text is cut or filled with NULs to that size. For
// "abc" with COUNT 4 the fill supplies the terminator.
void EncodeVarChar(RecordWriter& w, const VarChar& v) {
  w.U16(v.max);
  w.U32(v.len);
  w.U16(v.count);
  std::string chars = v.text;
  chars.resize(v.count, '\0');
  w.Chars(chars);
}

void EncodeCreateRequest(RecordWriter& w, uint16_t op, const CreateRequest& req) {
  w.U32(req.clientRequestHandle);
  w.U16(req.exportType);
  w.U16(req.exportFormat);
  w.U32(req.word1);
  w.U32(req.word2);
  w.U16(req.short1);
  w.U16(req.short2);
  w.U16(req.numColumns);
  w.U16(req.rowLength);
  // No string count is written, so the vector must hold exactly CreateStringCount(op) entries for
  // the receiver to find the property list.
  for (const VarChar& s : req.strings) EncodeVarChar(w, s);
  w.U16(req.listMax);
  w.U32(req.listLastIndex);
  // COUNT comes from the vector, but MAX and last index are sent as given; for two properties the
  // caller must have set them to 2 and 1.
  w.U16(static_cast<uint16_t>(req.properties.size()));
  bool v610 = op == kOpCreateV610;
  for (const PropertyRecord& p : req.properties) {
    w.Align(2);
    w.U16(p.dsDataType);
    w.U16(p.dataLen);
    w.U16(p.scale);
    w.U16(p.prec);
    w.U32(p.zero1);
    w.U32(p.zero2);
    w.U16(p.propNameLen);
    if (v610) w.U16(p.colNameLen);
    // Padded or cut to the fixed field size, as elements have no variable part. propNameLen is
    // sent separately and is not derived from the name.
    std::string name = p.propName;
    name.resize(kPropNameSize, '\0');
    w.Bytes(name.data(), name.size());
    if (v610) {
      std::string col = p.colName;
      col.resize(kColNameSize, '\0');
      w.Bytes(col.data(), col.size());
    }
  }
  EncodeVarChar(w, req.last);
}

void EncodeSendDataRequest(RecordWriter& w, const SendDataRequest& req) {
  w.U16(req.max);
  for (uint32_t word : req.header) w.U32(word);
  w.U32(req.lastIndex);
  w.U32(req.maxIndex);
  // COUNT follows the data, while MAX and both indexes come from the struct; the decoder refuses
  // the record unless they agree.
  w.U16(static_cast<uint16_t>(req.data.size()));
  w.Bytes(req.data.data(), req.data.size());
}

void EncodeDestroyRequest(RecordWriter& w, uint32_t handle) { w.U32(handle); }

void EncodeQueryRequest(RecordWriter& w, const VarChar& text) { EncodeVarChar(w, text); }

void EncodePostStatusRequest(RecordWriter& w, const PostStatusRequest& req) {
  w.U32(req.clientRequestHandle);
  w.U32(req.infoFlags);
  w.U32(req.word1);
  w.I16(req.short1);
  w.I16(req.short2);
  w.U32(req.routeStatus);
  w.U32(req.word2);
  w.U32(req.word3);
  EncodeVarChar(w, req.text);
}

void EncodeCreateReply(RecordWriter& w, const CreateReply& reply) {
  w.U32(reply.serverHandle);
  w.U32(reply.status);
  w.U32(reply.result);
}

void EncodeStatusReply(RecordWriter& w, const StatusReply& reply) {
  w.U32(reply.status);
  w.U32(reply.result);
}

void EncodeServerInfoReply(RecordWriter& w, const ServerInfoReply& reply) {
  w.U16(reply.level);
  w.U32(reply.word1);
  w.U32(reply.word2);
  w.U32(reply.word3);
  // The text's COUNT must not exceed the one in the request, or DecodeServerInfoReply refuses the
  // reply.
  EncodeVarChar(w, reply.text);
  w.U32(reply.status);
  w.U32(reply.result);
}

SendDataRequest MakeSendData(uint32_t serverHandle, const std::string& data, uint32_t rows,
                             bool last) {
  SendDataRequest req;
  // One buffer holds at most 65535 bytes, the largest 16-bit COUNT. Anything beyond is dropped
  // without notice, so the caller has to split longer data.
  std::string d = data.substr(0, 65535);
  uint32_t n = static_cast<uint32_t>(d.size());
  req.max = static_cast<uint16_t>(n);
  // Slots 5, 8 and 9 are the ones that the accessors of SendDataRequest read back; the other
  // header words stay 0.
  req.header[5] = last ? kLastBufferFlag : 0;
  req.header[8] = serverHandle;
  req.header[9] = rows;
  // For 100 bytes MAX is 100 and both indexes are 99.
  req.lastIndex = req.maxIndex = n - 1;  // all ones for an empty buffer
  req.data = d;
  return req;
}

}  // namespace whsim
