// The message and the SMTP conversation of RQEMailExporter.
#include "mail/rq_email_exporter.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "zwx_options.h"

RQ_TRACE_UNIT("zwxxmail");

// The header's boundary parameter and the separator lines must carry the same string, or a mail
// reader cannot find the parts. sendBoundary writes both from this constant.
const char kRQMailBoundary[] = "------------D4E7174EE6B10BEA26B3111C";

namespace {

const char kModule[] = "zwxxmail";
// Input bytes Base64-encoded per send: whole 76-character lines, so that the pieces join into
// exactly the encoding of the whole.
const size_t kBase64Piece = 57 * 1024;
const size_t kMaxAddress = 32767;  // the block stores lengths in 16 bits
// Longest line SMTP and the message format allow, without its CR LF.
const size_t kMaxLine = 998;

bool hasLineBreak(const char* s) { return s != nullptr && strpbrk(s, "\r\n") != nullptr; }
bool tooLong(const char* s) { return s != nullptr && strlen(s) > kMaxLine; }

bool contains(const char* s, const char* part) {
  return s != nullptr && strstr(s, part) != nullptr;
}

// Whether the text can go as us-ascii 7bit: no byte above 0x7F and no line over 998 octets
// (CR LF, a bare CR and a bare LF each end a line).
bool plainText(const char* s) {
  size_t line = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; p++) {
    if (*p >= 0x80) return false;
    if (*p == '\r' || *p == '\n') {
      line = 0;
      continue;
    }
    if (++line > kMaxLine) return false;
  }
  return true;
}

// Whether the envelope address already has its angle brackets.
bool bracketed(const char* a) {
  size_t n = a != nullptr ? strlen(a) : 0;
  return n >= 2 && a[0] == '<' && a[n - 1] == '>';
}

// The Date header's value for now, in the numeric form of UTC.
void formatDate(char* out, size_t size) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[t.tm_wday % 7], t.tm_mday,
           kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

bool validDomain(const char* s) {
  size_t n = strlen(s);
  if (n == 0 || n > 253) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '[' || c == ']' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The address of the recipient block's entry at *p (a 16-bit length, then the address and
// its NUL); *p moves to the next entry.
const char* takeRecipient(const char** p) {
  // Copied bytewise because entries are packed without padding: "ab@c" takes 2 + 4 + 1 = 7 bytes,
  // so the next length starts at an odd offset. The caller must stop after recipientCount entries,
  // as the block has no end mark between them and the strings that follow.
  int16_t len;
  memcpy(&len, *p, sizeof len);
  const char* address = *p + sizeof len;
  *p = address + len + 1;
  return address;
}

}  // namespace

RQEMailExporter::RQEMailExporter(RQExporterParameters* parms)
    : RQDataExporter(RQX_EmailExporter, parms) {
  helo_[0] = '\0';
}

// Frees the queued rows and the three blocks this class allocates. The server, sender, subject and
// text pointers are not freed separately, because specifyTarget points them into the recipientList
// block.
RQEMailExporter::~RQEMailExporter() {
  RQQueuedRow* r = firstRow;
  while (r != nullptr) {
    RQQueuedRow* next = r->next;
    // The successor is read before the row is freed, as the link lives inside the row.
    RQFree(r);
    r = next;
  }
  firstRow = lastRow = nullptr;
  RQFree(recipientList);
  RQFree(attachName);
  RQFree(attachData);
  recipientList = nullptr;
  attachName = nullptr;
  attachData = nullptr;
}

size_t RQEMailExporter::strlenOf(const char* s) { return s != nullptr ? strlen(s) : 0; }

bool RQEMailExporter::fitsHeader(const char* s) { return !hasLineBreak(s) && !tooLong(s); }

// Goes straight to the socket layer's initialization. The P2 parameter flag turns on the same
// schema option that specifyTarget sets through addSchema.
RQX_Status RQEMailExporter::initInstance() {
  RQ_FLOW("initInstance");
  RQX_Status rc = RQExporterSocket::initInstance();
  if (parms != nullptr && (parms->optionFlags & ZWX_PARM_P2)) mailOptions |= ZWX_MAIL_SCHEMA;
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::getDefaultParameters() { return RQX_Success; }

RQX_Status RQEMailExporter::specifyTarget(const char* server, char** recipients, int count,
                                          const char* from, const char* subj, const char* body,
                                          unsigned char addSchema, const char* name,
                                          const void* data, unsigned length) {
  RQ_FLOW("specifyTarget");
  if (server == nullptr) server = "";
  if (from == nullptr) from = "";
  if (subj == nullptr) subj = "";
  if (body == nullptr) body = "";
  if (count < 0 || (count > 0 && recipients == nullptr)) count = 0;

  // Values that go into commands and header lines must not be able to start new ones.
  bool refused =
      hasLineBreak(from) || !fitsHeader(subj) || !fitsHeader(name) || hasLineBreak(server);
  for (int i = 0; i < count && !refused; i++) {
    const char* r = recipients[i] != nullptr ? recipients[i] : "";
    refused = hasLineBreak(r) || strlen(r) > kMaxAddress;
  }
  if (parms != nullptr && (parms->optionFlags & ZWX_PARM_P2)) {
    if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
    RQGlobalParameters* gp = TheGlobalParms.get();
    if (gp != nullptr && hasLineBreak(gp->pxnEmailAddress)) refused = true;
  }
  if (refused)
    return rqFlow.ret(setError(RQX_InvalidParameter, RQX_Error, errorId, nullptr, nullptr,
                               nullptr, nullptr, 0, nullptr, 0, kModule, "specifyTarget",
                               __LINE__,
                               "Line break in a mail address, subject or name, or one too long",
                               nullptr));

  if (addSchema) mailOptions |= ZWX_MAIL_SCHEMA;
  RQFree(attachName);
  RQFree(attachData);
  attachName = nullptr;
  attachData = nullptr;
  attachLen = 0;
  if (name != nullptr) {
    attachName = RQStrdup(name, this, __FILE__, __LINE__);
    if (attachName == nullptr) goto noMemory;
  }
  if (data != nullptr && length > 0) {
    attachData = RQMalloc(length, this, __FILE__, __LINE__, "attachData");
    if (attachData == nullptr) goto noMemory;
    memcpy(attachData, data, length);
  }
  attachLen = length;
  getDefaultParameters();

  {
    size_t size = 4 + strlen(server) + strlen(from) + strlen(subj) + strlen(body);
    for (int i = 0; i < count; i++) size += strlenOf(recipients[i]) + 3;
    RQFree(recipientList);
    recipientList = static_cast<char*>(RQMalloc(size, this, __FILE__, __LINE__, "recipientList"));
    if (recipientList == nullptr) goto noMemory;
    char* p = recipientList;
    for (int i = 0; i < count; i++) {
      const char* r = recipients[i] != nullptr ? recipients[i] : "";
      int16_t len = static_cast<int16_t>(strlen(r));
      memcpy(p, &len, sizeof len);
      p += sizeof len;
      memcpy(p, r, static_cast<size_t>(len) + 1);
      p += len + 1;
    }
    auto put = [&p](const char* s) {
      char* at = p;
      size_t n = strlen(s) + 1;
      memcpy(p, s, n);
      p += n;
      return at;
    };
    smtpServer = put(server);
    sender = put(from);
    subject = put(subj);
    text = put(body);
    recipientCount = count;
  }
  return rqFlow.ret(RQX_Success);

noMemory:
  return rqFlow.ret(setError(RQX_NoMemory, RQX_Error, errorId, nullptr, nullptr, nullptr,
                             nullptr, 0, nullptr, 0, kModule, "specifyTarget", __LINE__,
                             "Unable to Allocate Storage", nullptr));
}

// Sends one whole message to the target stored by specifyTarget, which must have succeeded before.
// The connection stays open after success, and disconnectSMTPServer ends it.
RQX_Status RQEMailExporter::sendMail() {
  RQ_FLOW("sendMail");
  RQX_Status rc = setupMessage();
  if (rc != RQX_Success) return rqFlow.ret(rc);
  if (attachData != nullptr && attachLen > 0) {
    rc = addAttachment(attachName, attachData, attachLen, RQX_Base64Encoding, nullptr);
    // A message with a broken attachment must not be delivered as if whole.
    if (rc != RQX_Success) {
      dropConnection();
      return rqFlow.ret(rc);
    }
  }
  return rqFlow.ret(completeMessage());
}

RQX_Status RQEMailExporter::setupMessage() {
  RQ_FLOW("setupMessage");
  // recipientList doubles as the sign that a target is stored, since it is allocated even for zero
  // recipients.
  if (recipientList == nullptr)
    return rqFlow.ret(setError(RQX_InvalidParameter, RQX_Error, errorId, nullptr, nullptr,
                               nullptr, nullptr, 0, nullptr, 0, kModule, "setupMessage",
                               __LINE__, "No mail target", nullptr));
  RQX_Status rc = connectSMTPServer(smtpServer);
  // SMTP fixes this order: greeting, sender, recipients, then data. The first refusal stops the
  // sequence.
  if (rc == RQX_Success) rc = sendSender(sender);
  if (rc == RQX_Success) rc = sendRecipients();
  if (rc == RQX_Success) rc = buildMessage(subject, text);
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::setupMessage(char** recipients, int count, const char* from,
                                         const char* subj, const char* body) {
  RQ_FLOW("setupMessage");
  if (hasLineBreak(from) || !fitsHeader(subj))
    return rqFlow.ret(RQX_InvalidParameter);
  for (int i = 0; i < count && recipients != nullptr; i++)
    if (hasLineBreak(recipients[i])) return rqFlow.ret(RQX_InvalidParameter);
  RQX_Status rc = connectSMTPServer(smtpServer);
  if (rc == RQX_Success) rc = sendSender(from);
  if (rc == RQX_Success) rc = sendRecipients(recipients, count);
  if (rc == RQX_Success) rc = buildMessage(subj, body);
  return rqFlow.ret(rc);
}

// The name is worked out once and kept in helo_. ZWX_SMTPDOMAIN comes first, then the host name,
// then "localhost". A setting that fails validDomain is traced and passed over.
const char* RQEMailExporter::heloDomain() {
  if (helo_[0] != '\0') return helo_;
  const char* setting = RQGlobalParameters::getEnvString("ZWX_SMTPDOMAIN", nullptr);
  if (setting != nullptr && validDomain(setting)) {
    snprintf(helo_, sizeof helo_, "%s", setting);
    return helo_;
  }
  if (setting != nullptr)
    RQ_TRACE_ALWAYS("ZWX_SMTPDOMAIN is not a domain name; the host name is used instead");
  char host[256] = "";
  // gethostname may leave a cut name without a NUL, so it gets one byte less than the buffer and
  // the zeroed last byte ends the string.
  if (gethostname(host, sizeof host - 1) != 0 || !validDomain(host)) snprintf(host, sizeof host, "localhost");
  snprintf(helo_, sizeof helo_, "%s", host);
  return helo_;
}

RQX_Status RQEMailExporter::sendCommand(const char* prefix, const char* value,
                                        const char* expected, bool envelope) {
  // The envelope's paths are "<" Mailbox ">" (an empty one is the null path "<>").
  bool brackets = envelope && !bracketed(value);
  RQX_Status rc = sendMessagePart(prefix, -1);
  if (rc == RQX_Success && brackets) rc = sendMessagePart("<", 1);
  if (rc == RQX_Success && value != nullptr && *value != '\0') rc = sendMessagePart(value, -1);
  if (rc == RQX_Success && brackets) rc = sendMessagePart(">", 1);
  // Commands end in CR LF whatever line end the greeting used: that is only for reading.
  if (rc == RQX_Success) rc = sendMessagePart("\r\n", 2, expected, nullptr);
  return rc;
}

RQX_Status RQEMailExporter::connectSMTPServer(const char* host) {
  RQ_FLOW("connectSMTPServer");
  if (host == nullptr) host = "";
  // A new connection has no message open, whatever state an earlier one was left in.
  inData_ = false;
  // 25 is the standard SMTP port.
  RQX_Status rc = connectServer(host, 25);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  rc = sendCommand("HELO ", heloDomain(), "250");
  if (rc == RQX_Success) {
    printf("Connection established with SMTP Server \"%s\"\n", host);
    fflush(stdout);
  }
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::sendSender(const char* from) {
  RQ_FLOW("sendSender");
  return rqFlow.ret(sendCommand("MAIL FROM:", from, "250", true));
}

RQX_Status RQEMailExporter::sendRecipient(const char* address, const char* prefix,
                                          const char* expected) {
  return sendCommand(prefix, address, expected != nullptr ? "250" : nullptr, true);
}

RQX_Status RQEMailExporter::sendRecipients() {
  RQ_FLOW("sendRecipients");
  // With P2 the global address is the sole envelope recipient and the stored list is not used for
  // RCPT. The address is checked again because it is read from the settings at send time, not
  // copied by specifyTarget.
  if (parms != nullptr && (parms->optionFlags & ZWX_PARM_P2)) {
    if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
    RQGlobalParameters* gp = TheGlobalParms.get();
    const char* pxn = gp != nullptr ? gp->pxnEmailAddress : nullptr;
    if (pxn == nullptr || hasLineBreak(pxn))
      return rqFlow.ret(setError(RQX_InvalidParameter, RQX_Error, errorId, nullptr, nullptr,
                                 nullptr, nullptr, 0, nullptr, 0, kModule, "sendRecipients",
                                 __LINE__, "No usable remote-support address", nullptr));
    return rqFlow.ret(sendRecipient(pxn, "RCPT TO:", "250"));
  }
  const char* p = recipientList;
  // The first rejected recipient ends the loop, so buildMessage does not run and no message goes
  // to just some of the addresses.
  for (int i = 0; i < recipientCount && p != nullptr; i++) {
    RQX_Status rc = sendRecipient(takeRecipient(&p), "RCPT TO:", "250");
    if (rc != RQX_Success) return rqFlow.ret(rc);
  }
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQEMailExporter::sendRecipients(char** recipients, int count) {
  RQ_FLOW("sendRecipients");
  for (int i = 0; i < count && recipients != nullptr; i++) {
    RQX_Status rc = sendRecipient(recipients[i] != nullptr ? recipients[i] : "", "RCPT TO:", "250");
    if (rc != RQX_Success) return rqFlow.ret(rc);
  }
  return rqFlow.ret(RQX_Success);
}

// ---- DATA --------------------------------------------------------------------------------

RQX_Status RQEMailExporter::dataFlush() {
  if (dataLen_ == 0) return RQX_Success;
  size_t n = dataLen_;
  // Emptied before the send, so bytes of a failed send are not sent a second time.
  dataLen_ = 0;
  return sendMessagePart(dataBuf_, static_cast<int>(n));
}

RQX_Status RQEMailExporter::dataWrite(const char* p, size_t n) {
  // Room for the widest expansion of one byte (CR LF, or two dots).
  const size_t kHigh = sizeof dataBuf_ - 2;
  // A CR LF is merged only within one piece of content: a text ending in a bare CR must not
  // take the line end of what follows it.
  pendingCR_ = false;
  for (size_t i = 0; i < n; i++) {
    if (dataLen_ >= kHigh) {
      RQX_Status rc = dataFlush();
      if (rc != RQX_Success) return rc;
    }
    char c = p[i];
    if (pendingCR_) {
      pendingCR_ = false;
      if (c == '\n') continue;  // the LF of a CR LF already written
    }
    if (c == '\r' || c == '\n') {
      dataBuf_[dataLen_++] = '\r';
      dataBuf_[dataLen_++] = '\n';
      pendingCR_ = c == '\r';
      atLineStart_ = true;
      continue;
    }
    if (atLineStart_ && c == '.') dataBuf_[dataLen_++] = '.';
    dataBuf_[dataLen_++] = c;
    atLineStart_ = false;
  }
  return RQX_Success;
}

RQX_Status RQEMailExporter::buildMessage(const char* subj, const char* body) {
  RQ_FLOW("buildMessage");
  RQX_Status rc = sendCommand("DATA", nullptr, "354");
  if (rc != RQX_Success) return rqFlow.ret(rc);
  inData_ = true;
  atLineStart_ = true;
  pendingCR_ = false;
  dataLen_ = 0;
  chooseBoundary(subj, body);
  char date[64];
  formatDate(date, sizeof date);
  rc = sendOriginator(sender);
  if (rc == RQX_Success) rc = dataText("Date: ");
  if (rc == RQX_Success) rc = dataText(date);
  if (rc == RQX_Success) rc = dataNewline();
  if (rc == RQX_Success) rc = dataText("X-Rq-Exporter-Version: 100\nMIME-Version: 1.0\n");
  if (rc == RQX_Success) rc = sendToList();
  if (rc == RQX_Success) rc = sendSubject(subj != nullptr ? subj : "");
  if (rc == RQX_Success) rc = dataText("Content-Type: multipart/mixed; boundary=");
  if (rc == RQX_Success) rc = sendBoundary(1, 0, 0);
  if (rc == RQX_Success) rc = dataText("\nThis is a multi-part message in MIME format.\n\n");
  if (rc == RQX_Success) rc = sendBoundary(0, 1, 0);
  if (body == nullptr) body = "";
  if (plainText(body)) {
    if (rc == RQX_Success)
      rc = dataText(
          "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n");
    if (rc == RQX_Success) rc = sendText(body);
  } else {
    // 8-bit bytes or a line too long for SMTP: Base64 carries the caller's bytes unchanged.
    if (rc == RQX_Success)
      rc = dataText(
          "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n");
    if (rc == RQX_Success) rc = sendBase64(body, strlen(body));
    if (rc == RQX_Success) rc = dataNewline();
  }
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::sendOriginator(const char* from) {
  RQX_Status rc = dataText("From:");
  if (rc == RQX_Success) rc = dataText(from);
  if (rc == RQX_Success) rc = dataNewline();
  return rc;
}

RQX_Status RQEMailExporter::sendToList() {
  const char* p = recipientList;
  RQX_Status rc = RQX_Success;
  for (int i = 0; i < recipientCount && p != nullptr && rc == RQX_Success; i++) {
    const char* address = takeRecipient(&p);
    // The leading spaces make the later lines continuations of the same header: two addresses give
    // "To: a," followed by an indented "b". Without recipients no To line is written.
    rc = dataText(i == 0 ? "To: " : "        ");
    if (rc == RQX_Success) rc = dataText(address);
    // The addresses of one header are separated by commas.
    if (rc == RQX_Success && i + 1 < recipientCount) rc = dataText(",");
    if (rc == RQX_Success) rc = dataNewline();
  }
  return rc;
}

RQX_Status RQEMailExporter::sendSubject(const char* subj) {
  if (subj == nullptr) return RQX_Success;
  static const char kField[] = "Subject: ";
  RQX_Status rc = dataText(kField);
  size_t n = strlen(subj);
  if (sizeof kField - 1 + n <= kMaxLine) {
    if (rc == RQX_Success) rc = dataText(subj);
    if (rc == RQX_Success) rc = dataNewline();
    return rc;
  }
  // Too long for one line, and perhaps without a space to fold at: encoded words of whole
  // UTF-8 characters, one per line; the recipient joins them back into the subject.
  const size_t kPiece = 45;  // 60 Base64 characters: a word of 72
  for (size_t at = 0; at < n && rc == RQX_Success;) {
    size_t piece = n - at < kPiece ? n - at : kPiece;
    while (piece > 1 && at + piece < n &&
           (static_cast<unsigned char>(subj[at + piece]) & 0xC0) == 0x80)
      piece--;
    void* out = nullptr;
    long outLen = 0;
    rc = encode(subj + at, static_cast<long>(piece), &out, &outLen);
    if (rc == RQX_Success) rc = dataText(at == 0 ? "=?utf-8?B?" : " =?utf-8?B?");
    // The encoding's one line without its line feed.
    if (rc == RQX_Success)
      rc = dataWrite(static_cast<const char*>(out), static_cast<size_t>(outLen - 1));
    if (rc == RQX_Success) rc = dataText("?=\n");
    RQFree(out);
    at += piece;
  }
  return rc;
}

RQX_Status RQEMailExporter::sendText(const char* body) {
  if (body == nullptr) return RQX_Success;
  RQX_Status rc = dataText(body);
  // Ends the last line of the text even if the body has no final newline.
  if (rc == RQX_Success) rc = dataText("\n\n");
  return rc;
}

RQX_Status RQEMailExporter::sendBoundary(unsigned char quoted, unsigned char leading,
                                         unsigned char trailing) {
  RQX_Status rc = quoted ? dataText("\"") : dataNewline();
  if (rc == RQX_Success && leading) rc = dataText("--");
  if (rc == RQX_Success) rc = dataText(boundary_);
  if (rc == RQX_Success && trailing) rc = dataText("--");
  if (rc == RQX_Success && quoted) rc = dataText("\"");
  if (rc == RQX_Success) rc = dataNewline();
  return rc;
}

RQX_Status RQEMailExporter::dataQuoted(const char* s, size_t n) {
  // A quoted string keeps a quote or a backslash as a quoted pair.
  RQX_Status rc = RQX_Success;
  for (size_t i = 0; i < n && rc == RQX_Success; i++) {
    if (s[i] == '"' || s[i] == '\\') rc = dataWrite("\\", 1);
    if (rc == RQX_Success) rc = dataWrite(s + i, 1);
  }
  return rc;
}

RQX_Status RQEMailExporter::setupAttachment(const char* name, RQX_EncodingMethod method,
                                            const char* extra) {
  size_t n = strlenOf(name);
  size_t quoted = n;
  for (size_t i = 0; i < n; i++) quoted += name[i] == '"' || name[i] == '\\';
  size_t line = strlen("Content-type: application/octet-stream; name=\"\"") + quoted +
                (extra != nullptr ? 2 + strlen(extra) : 0);
  RQX_Status rc = sendBoundary(0, 1, 0);
  if (rc == RQX_Success) rc = dataText("Content-type: application/octet-stream;");
  if (line <= kMaxLine) {
    if (rc == RQX_Success) rc = dataText(" name=\"");
    if (rc == RQX_Success) rc = dataQuoted(name, n);
    if (rc == RQX_Success) rc = dataText("\"");
  }
  // A name too long for the line goes in continuations (name*0, name*1, ...), a line each.
  const size_t kPiece = 300;
  for (size_t at = 0, part = 0; line > kMaxLine && rc == RQX_Success && at < n;
       at += kPiece, part++) {
    char head[32];
    snprintf(head, sizeof head, "%s\n name*%zu=\"", part > 0 ? ";" : "", part);
    rc = dataText(head);
    if (rc == RQX_Success) rc = dataQuoted(name + at, n - at < kPiece ? n - at : kPiece);
    if (rc == RQX_Success) rc = dataText("\"");
  }
  if (rc == RQX_Success && extra != nullptr) {
    rc = dataText("; ");
    if (rc == RQX_Success) rc = dataText(extra);
  }
  if (rc == RQX_Success) rc = dataNewline();
  if (rc == RQX_Success && method == RQX_Base64Encoding)
    rc = dataText("Content-transfer-encoding: base64\n");
  else if (rc == RQX_Success && method == RQX_BinaryEncoding)
    rc = dataText("Content-transfer-encoding: binary\n");
  if (rc == RQX_Success) rc = dataNewline();
  return rc;
}

RQX_Status RQEMailExporter::sendBase64(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // 57 * 1024 is 58368 bytes, so 100000 bytes go out as 58368 and 41632. As 58368 is divisible
    // by 3, no padding appears before the last piece.
    size_t piece = length < kBase64Piece ? length : kBase64Piece;
    void* out = nullptr;
    long outLen = 0;
    RQX_Status rc = encode(p, static_cast<long>(piece), &out, &outLen);
    if (rc != RQX_Success)
      return setError(rc, RQX_Error, errorId, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                      kModule, "addAttachment", __LINE__, "Unable to Allocate Storage", nullptr);
    rc = dataWrite(static_cast<const char*>(out), static_cast<size_t>(outLen));
    // Freed before the status is tested, so a failed write does not leak the encoded piece.
    RQFree(out);
    if (rc != RQX_Success) return rc;
    p += piece;
    length -= piece;
  }
  return RQX_Success;
}

// Needs an open message, as left by setupMessage. A length of zero or less adds no part and
// succeeds even with null data. An encoding other than the two handled here yields the part's
// headers alone.
RQX_Status RQEMailExporter::addAttachment(const char* name, const void* data, long length,
                                          RQX_EncodingMethod method, const char* extra) {
  RQ_FLOW("addAttachment");
  if (length <= 0) return rqFlow.ret(RQX_Success);
  if (data == nullptr) return rqFlow.ret(RQX_InvalidParameter);
  RQX_Status rc = setupAttachment(name, method, extra);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  if (method == RQX_Base64Encoding) {
    rc = sendBase64(data, static_cast<size_t>(length));
  } else if (method == RQX_BinaryEncoding) {
    rc = dataWrite(static_cast<const char*>(data), static_cast<size_t>(length));
  } else {
    return rqFlow.ret(RQX_Success);
  }
  if (rc == RQX_Success) rc = dataText("\n\n");
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::completeMessage() {
  RQ_FLOW("completeMessage");
  if (!inData_)
    return rqFlow.ret(socketError(kModule, "completeMessage", __LINE__, "send",
                                  "no message is open"));
  RQX_Status rc = sendBoundary(0, 1, 1);
  if (rc == RQX_Success) rc = dataNewline();
  if (rc == RQX_Success) rc = dataFlush();
  // The end-of-data line goes as it is: it must not be dot-stuffed.
  // SMTP gives the reply to the end of the data twice the time of the others.
  setReplyWaitFactor(2);
  if (rc == RQX_Success) rc = sendMessagePart(".\r\n", 3, "250", nullptr);
  setReplyWaitFactor(1);
  if (rc == RQX_Success) inData_ = false;
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::cancelEMail() {
  RQ_FLOW("cancelEMail");
  // In SMTP, RSET discards the sender and recipients given so far and keeps the connection open.
  RQX_Status rc = sendCommand("RSET", nullptr, "250");
  if (rc == RQX_Success) RQ_TRACE(RQ_TRC_STATE, "EMail cancelled");
  return rqFlow.ret(rc);
}

RQX_Status RQEMailExporter::disconnectSMTPServer() {
  RQ_FLOW("disconnectSMTPServer");
  // Inside DATA a QUIT would be taken as message text; dropping the connection instead
  // makes the server discard the unfinished message.
  if (inData_ || endpoint == nullptr) {
    dropConnection();
    // The caller gets an error even though the connection is gone, because the session did not end
    // with a QUIT and its 221 reply.
    return rqFlow.ret(RQX_SocketIOError);
  }
  RQX_Status rc = sendCommand("QUIT", nullptr, "221");
  if (rc == RQX_Success) {
    printf("Connection with SMTP Server \"%s\" terminated\n", smtpServer != nullptr ? smtpServer : "");
    fflush(stdout);
    RQ_TRACE(RQ_TRC_STATE, "SMTP Connection Terminated - \"%s\"",
             smtpServer != nullptr ? smtpServer : "");
  }
  return rqFlow.ret(rc);
}

void RQEMailExporter::chooseBoundary(const char* subj, const char* body) {
  // The fixed boundary, unless a delimiter could be forged from the text or a header value;
  // then the first of a series that occurs in none of them (the text holds too few to block
  // them all).
  snprintf(boundary_, sizeof boundary_, "%s", kRQMailBoundary);
  for (uint32_t n = 1; contains(body, boundary_) || contains(subj, boundary_) ||
                       contains(attachName, boundary_) || contains(rowsName_, boundary_);
       n++)
    snprintf(boundary_, sizeof boundary_, "------------D4E7174EE6B10BEA%08X", n);
}

// Discards unsent text and gives up the connection without an SMTP farewell. Clearing endpoint
// makes a second call harmless. inData_ is left alone and is reset by the next connectSMTPServer.
void RQEMailExporter::dropConnection() {
  dataLen_ = 0;
  if (endpoint == nullptr) return;
  NET1_Abandon(endpoint);
  NET1_Drop(endpoint);
  endpoint = nullptr;
}

// Compression is not available for mail, so every call gets this status and the arguments are not
// touched.
RQX_Status RQEMailExporter::compressAttachment(char*, int, int*) {
  return RQX_CompressionUnsupported;
}

// Looks only at the last line received. "250-a" with its line end asks for more, and a following
// "250 b" completes the reply. Data without a final newline is a partial line and also needs
// another read.
bool RQEMailExporter::replyComplete(const char* reply, long len) const {
  if (len <= 0 || reply[len - 1] != '\n') return false;
  long start = len - 1;
  while (start > 0 && reply[start - 1] != '\n') start--;
  // "ddd-text" continues the reply on the next line.
  return !(len - start >= 4 && reply[start + 3] == '-');
}
