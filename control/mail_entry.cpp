// ZWX_SendMail: the exported mail call. Builds a mail exporter for one message, sends it and
// destroys the exporter again, inside the framework's abend frame.
#include "zwx_mail.h"

#include "control/rq_client_init.h"
#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "hostfw/exc1.h"
#include "mail/rq_email_exporter.h"

RQ_TRACE_UNIT("zwxxmlen");

namespace {

struct MailCall {
  char* smtpServer;
  char* recipient;
  char* sender;
  char* subject;
  char* text;
  char* attachName;
  void* attachData;
  unsigned attachLen;
  RQX_Status result;
  // Set as the last act of the guarded function, so false after the frame means that the send was
  // cut short and result cannot be relied on.
  bool completed;
};

// Owns both objects from creation to return. The client is started first, and a failure there
// returns before anything is allocated.
RQX_Status sendMail(MailCall* c) {
  RQX_Status rc = initClient(0, 0, nullptr);
  if (rc != RQX_Success) return rc;
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  if (parms == nullptr) return RQX_NoMemory;
  RQEMailExporter* mail = RQCNEW(RQEMailExporter, "RQEMailExporter", parms);
  if (mail == nullptr) {
    // The exporter was not created, so the parameter object has no other owner and is released
    // here.
    delete parms;
    return RQX_NoMemory;
  }
  // specifyTarget takes an array with a count; this call passes exactly one recipient.
  char* recipients[1] = {c->recipient};
  rc = mail->initInstance();
  if (rc == RQX_Success)
    rc = mail->specifyTarget(c->smtpServer, recipients, 1, c->sender, c->subject, c->text, 0,
                             c->attachName, c->attachData, c->attachLen);
  if (rc == RQX_Success) rc = mail->sendMail();
  delete mail;  // drops the connection
  // Deleted after the exporter, which was built on it.
  delete parms;
  return rc;
}

void sendMailGuarded(void* arg) {
  MailCall* c = static_cast<MailCall*>(arg);
  c->result = sendMail(c);
  c->completed = true;
}

}  // namespace

ZWX_EXTERN_C ZWX_EXPORT int ZWX_SendMail(unsigned int options, char* smtpServer, char* recipient,
                                         char* sender, char* subject, char* text,
                                         char* attachName, void* attachData,
                                         unsigned int attachLen) {
  RQ_FLOW("ZWX_SendMail");
  (void)options;
  // The result starts as success, so completed, not result, has to decide whether the call ran to
  // its end.
  MailCall call{smtpServer, recipient, sender, subject, text, attachName, attachData,
                attachLen, RQX_Success, false};
  try {
    EXC1_Thread(EXC1_FRAME_ABEND, sendMailGuarded, &call);
  } catch (...) {
    // Sends a C++ exception down the same path as an abend, so both give RQX_InternalError.
    call.completed = false;
  }
  if (!call.completed) {
    RQ_TRACE_ALWAYS("Abend detected");
    call.result = RQX_InternalError;
  }
  return rqFlow.ret(static_cast<int>(call.result));
}
