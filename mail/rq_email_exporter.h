// RQEMailExporter: one e-mail as a MIME multipart/mixed message over SMTP. Through its socket
// part it connects to the mail server (port 25), greets it with HELO, names the sender and
// the recipients and sends the message: a header block, a text/plain part, any number of
// attachments (Base64 or binary) and the closing delimiter and end-of-data line. Every command
// that expects a reply waits for it and compares its first characters with the expected code;
// the first failure ends the message with RQX_SocketIOError (32).
//
// Commands end in CR LF (the line end learnt from the greeting is only for reading replies);
// MAIL FROM and RCPT TO put an address in angle brackets when it has none. Between the 354
// reply to DATA and the end-of-data line every line ends in CR LF (whatever line ends the
// caller's text uses) and a line that starts with "." is sent with the dot doubled. A text
// with a byte above 0x7F or a line over 998 octets goes Base64-encoded as utf-8 instead of
// 7bit. The message has a Date header. The boundary is the fixed one unless the text, the
// subject or an attachment name holds it; then one that none of them holds. Sender,
// recipients, subject and attachment name holding CR or LF, and a subject or attachment name
// over 998 octets, are refused with RQX_InvalidParameter before anything is sent; one that
// is taken but does not fit its header line goes folded (the subject as encoded words, the
// name in continuations name*0, name*1, ...), as no line may exceed 998 octets. A message
// whose attachment could not be built (RQX_NoMemory) is not completed: the connection is
// dropped before the end-of-data line, so the server discards it. The reply to the end of the
// data may take twice the receive time-out, as SMTP allows it 10 minutes against 5.
//
// It is also the row exporter of RQDataExporter (the row path): at the start of a sample it
// opens the message, queues every converted row and at the end of the sample sends the rows as
// one Base64 attachment (after a "Schema" part when mail option ZWX_MAIL_SCHEMA is set),
// completes the message and quits. A sample without rows is not completed. The rows part is
// named after the schema's object name, refused as the header values above are.
//
// HELO names the setting ZWX_SMTPDOMAIN when it is a domain name (letters, digits, '-', '.', or
// an address literal), else the machine's host name, else "localhost". Nothing travels
// encrypted or authenticated: meant for a relay on a trusted network.
//
// One object sends one message and is used by one thread; several may run at once.
#ifndef ZWX_MAIL_RQ_EMAIL_EXPORTER_H
#define ZWX_MAIL_RQ_EMAIL_EXPORTER_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/base64.h"
#include "mail/rq_data_exporter.h"
#include "mail/rq_exporter_socket.h"

typedef enum RQX_EncodingMethod { RQX_Base64Encoding = 0, RQX_BinaryEncoding = 1 } RQX_EncodingMethod;

// Mail option: add the "Schema" part in the row path.
#define ZWX_MAIL_SCHEMA 0x80000000u

// The boundary of every message whose text, subject and attachment names do not hold it.
extern const char kRQMailBoundary[];

// One queued row: one block of the row's length + 16 bytes, the bytes at offset 16.
struct RQQueuedRow {
  RQQueuedRow* next;
  int32_t length;
  int32_t unused;
  char* bytes() { return reinterpret_cast<char*>(this) + sizeof(RQQueuedRow); }
};
static_assert(sizeof(RQQueuedRow) == 16, "queued row header");

class RQEMailExporter : public RQDataExporter, public RQExporterSocket, public Base64 {
 public:
  explicit RQEMailExporter(RQExporterParameters* parms);
  // Frees the queued rows, the recipient block and the attachment copies; the socket part then
  // drops a connection that is still open.
  ~RQEMailExporter() override;

  // The socket part's I/O record; option P2 of the parameters sets ZWX_MAIL_SCHEMA.
  RQX_Status initInstance() override;

  // ---- the message (one message per object) ----
  RQX_Status specifyTarget(const char* smtpServer, char** recipients, int recipientCount,
                           const char* sender, const char* subject, const char* text,
                           unsigned char addSchema, const char* attachName,
                           const void* attachData, unsigned attachLen);
  RQX_Status getDefaultParameters();
  RQX_Status sendMail();
  RQX_Status setupMessage();
  RQX_Status setupMessage(char** recipients, int recipientCount, const char* sender,
                          const char* subject, const char* text);
  RQX_Status connectSMTPServer(const char* host);
  RQX_Status sendSender(const char* sender);
  RQX_Status sendRecipients();
  RQX_Status sendRecipients(char** recipients, int recipientCount);
  RQX_Status sendRecipient(const char* address, const char* prefix, const char* expected);
  RQX_Status buildMessage(const char* subject, const char* text);
  RQX_Status sendOriginator(const char* sender);
  RQX_Status sendToList();
  RQX_Status sendSubject(const char* subject);
  RQX_Status sendText(const char* text);
  RQX_Status addAttachment(const char* name, const void* data, long length,
                           RQX_EncodingMethod method, const char* extra);
  RQX_Status setupAttachment(const char* name, RQX_EncodingMethod method, const char* extra);
  RQX_Status sendBoundary(unsigned char quoted, unsigned char leading, unsigned char trailing);
  RQX_Status completeMessage();
  RQX_Status cancelEMail();
  RQX_Status disconnectSMTPServer();
  RQX_Status compressAttachment(char* data, int length, int* outLength);

  // ---- the row path ----
  using RQDataExporter::startSession;
  RQX_Status startSession() override;
  RQX_Status extractRouteParameters(RPCVarChar* p1, RPCVarChar* p2, RPCVarChar* p3,
                                    RPCVarChar* p4, RPCVarChar* p5, RPCVarChar* p6,
                                    RPCVarChar* p7, RPCVarChar* p8) override;
  RQX_Status endSession() override;
  RQX_Status exportRow(char* row) override;
  RQX_Status beginSample() override;
  RQX_Status processRow() override;
  RQX_Status endSample() override;
  virtual RQX_Status connectDatasource();

  RQX_Status saveRow(const char* row, int length);
  RQX_Status combineRows(char** out);
  RQX_Status buildSchema(char** out, long* outLength);
  RQX_Status addPackageHeaders();

  // Recipient block: per recipient a 16-bit length, the characters and a NUL; then the server,
  // the sender, the subject and the text, each with its NUL.
  char* recipientList = nullptr;
  int32_t recipientCount = 0;
  char* smtpServer = nullptr;
  char* sender = nullptr;
  char* subject = nullptr;
  char* text = nullptr;
  RQQueuedRow* firstRow = nullptr;
  RQQueuedRow* lastRow = nullptr;
  uint64_t queuedBytes = 0;
  uint32_t queuedRows = 0;
  uint32_t mailOptions = 0;
  void* attachData = nullptr;
  char* attachName = nullptr;
  uint32_t attachLen = 0;

 protected:
  // A reply is whole when its last line is complete and not a continuation line ("250-...").
  bool replyComplete(const char* reply, long len) const override;

 private:
  // DATA content: every line end becomes CR LF and a leading "." is doubled. Buffered; a part
  // that expects a reply flushes first.
  RQX_Status dataWrite(const char* p, size_t n);
  RQX_Status dataText(const char* s) { return dataWrite(s, strlenOf(s)); }
  RQX_Status dataNewline() { return dataWrite("\n", 1); }
  // n bytes of s as the content of a quoted string.
  RQX_Status dataQuoted(const char* s, size_t n);
  RQX_Status dataFlush();
  RQX_Status sendBase64(const void* data, size_t length);
  RQX_Status sendCommand(const char* prefix, const char* value, const char* expected,
                         bool envelope = false);
  // Drops the connection (no QUIT): the server discards an unfinished message.
  void dropConnection();
  const char* heloDomain();
  // The boundary of this message into boundary_.
  void chooseBoundary(const char* subj, const char* body);
  static size_t strlenOf(const char* s);
  // Whether s (NULL: none) can be a header value: no CR or LF, at most 998 octets.
  static bool fitsHeader(const char* s);

  bool inData_ = false;
  bool atLineStart_ = true;
  bool pendingCR_ = false;
  size_t dataLen_ = 0;
  char dataBuf_[8192];
  char helo_[256];
  char boundary_[64];
  // Name of the rows attachment in the row path (the schema's object name), set at the start
  // of the sample; NULL for a plain mail.
  const char* rowsName_ = nullptr;
};

#endif
