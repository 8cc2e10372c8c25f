// The host driver's mail command: one ZWX_SendMail call with an optional attachment file.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/zwxhost/commands.h"
#include "tools/zwxhost/options.h"
#include "zwx_mail.h"

namespace {

// Appends to out, so the caller passes an empty string. After a failure out may hold part of the
// file.
bool readWhole(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

struct MailArgs {
  const char* server = nullptr;
  const char* to = nullptr;
  const char* from = nullptr;
  const char* subject = nullptr;
  const char* text = nullptr;
  const char* attach = nullptr;
  const char* name = nullptr;
  std::string data;  // the attachment's bytes
};

HostStep parseMail(int argc, char** argv) {
  MailArgs m;
  if (!parseHostOptions("mail", argc, argv, 1,
                        {{"--server", &m.server}, {"--to", &m.to}, {"--from", &m.from},
                         {"--subject", &m.subject}, {"--text", &m.text},
                         {"--attach", &m.attach}, {"--name", &m.name}},
                        {}, nullptr))
    return {};
  if (m.server == nullptr || m.to == nullptr || m.from == nullptr)
    return hostArgError("mail needs --server, --to and --from");
  // Read while parsing, so an unreadable file stops the command before any mail call, and later
  // changes to the file do not matter.
  if (m.attach != nullptr && !readWhole(m.attach, &m.data))
    return hostArgError("mail: cannot read the attachment %s", m.attach);
  if (m.attach != nullptr && m.name == nullptr) {
    // The default name is the last path part: "/tmp/out/report.txt" gives "report.txt", and a path
    // without a slash is used whole.
    const char* slash = strrchr(m.attach, '/');
    m.name = slash != nullptr ? slash + 1 : m.attach;
  }
  // mutable because the call needs a writable pointer into the step's own copy of the bytes.
  return [m](HostContext& host) mutable {
    // The type is taken from the header's declaration, so the compiler checks the arguments below
    // against it.
    auto send = host.entry<decltype(&ZWX_SendMail)>("ZWX_SendMail");
    if (send == nullptr) return 2;
    auto c = [](const char* s) { return const_cast<char*>(s); };
    // Without an attachment the data pointer is null and the size 0; an empty file gives a
    // non-null pointer with size 0.
    int rc = send(0, c(m.server), c(m.to), c(m.from), c(m.subject), c(m.text), c(m.name),
                  m.attach != nullptr ? &m.data[0] : nullptr,
                  static_cast<unsigned>(m.data.size()));
    return host.report("ZWX_SendMail", rc);
  };
}

}  // namespace

ZWXHOST_COMMAND(mail, "mail",
                "mail --server HOST --to ADDR --from ADDR [--subject S] [--text T]\n"
                "      [--attach FILE [--name N]]   (one mail over SMTP, port 25)",
                parseMail);
