// The host driver's mail command: one ZWX_SendMail call with an optional attachment file.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/zwxhost/commands.h"
#include "zwx_mail.h"

namespace {

// Reads in binary mode, in blocks of up to 64 KiB, and appends to whatever out already holds. An
// empty file succeeds and adds nothing.
bool readWhole(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at end of file and on an error, so only ferror tells a complete read from
  // a broken one. It has to be asked before fclose, which ends the stream's life.
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

int runMail(HostContext& host, int argc, char** argv) {
  const char* server = nullptr;
  const char* to = nullptr;
  const char* from = nullptr;
  const char* subject = nullptr;
  const char* text = nullptr;
  const char* attach = nullptr;
  const char* name = nullptr;
  // Pairs each flag with the address of the local it fills, so one loop serves them all. A flag
  // given twice keeps its last value.
  struct Opt {
    const char* flag;
    const char** field;
  } opts[] = {{"--server", &server}, {"--to", &to},         {"--from", &from},
              {"--subject", &subject}, {"--text", &text},   {"--attach", &attach},
              {"--name", &name}};
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (Opt& o : opts) {
      if (strcmp(argv[i], o.flag) != 0) continue;
      if (i + 1 >= argc) {
        fprintf(stderr, "zwxhost: %s needs a value\n", argv[i]);
        return 2;
      }
      *o.field = argv[++i];
      known = true;
      break;
    }
    if (!known) {
      fprintf(stderr, "zwxhost: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (server == nullptr || to == nullptr || from == nullptr) {
    fprintf(stderr, "zwxhost: mail needs --server, --to and --from\n");
    return 2;
  }
  std::string data;
  if (attach != nullptr && !readWhole(attach, &data)) {
    fprintf(stderr, "zwxhost: cannot read %s\n", attach);
    return 2;
  }
  // Without --name the attachment is called after the last path component: out/day/log.txt gives
  // log.txt, and a path with no slash is used whole.
  if (attach != nullptr && name == nullptr) {
    const char* slash = strrchr(attach, '/');
    name = slash != nullptr ? slash + 1 : attach;
  }
  auto send = host.entry<decltype(&ZWX_SendMail)>("ZWX_SendMail");
  if (send == nullptr) return 2;
  auto c = [](const char* s) { return const_cast<char*>(s); };
  // The data pointer, not the size, separates no attachment from an empty one: both pass size 0,
  // but only the first passes NULL. An omitted --subject or --text also goes through as NULL.
  int rc = send(0, c(server), c(to), c(from), c(subject), c(text), c(name),
                attach != nullptr ? &data[0] : nullptr, static_cast<unsigned>(data.size()));
  return host.report("ZWX_SendMail", rc);
}

}  // namespace

ZWXHOST_COMMAND(mail, "mail",
                "mail --server HOST --to ADDR --from ADDR [--subject S] [--text T]\n"
                "      [--attach FILE [--name N]]   (one mail over SMTP, port 25)",
                runMail);
