// The address-list parser against arbitrary texts. The first byte picks resolution (only for
// texts whose hosts are numeric, so that no name service is asked) and the size of the
// buffer the list is written back into. Every entry must keep a name of at most 99
// characters, the caller's text must stay unchanged, and the text written back must fit.
// Every trace level is on (so that detail traces run too) and the lines are dropped.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "hostfw/trc1.h"
#include "proxy/rq_rpc_address_list.h"

namespace {

void dropLine(const char*, const char*, void*) {}

bool numericHosts(const std::string& s) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    std::string tok = s.substr(start, end - start);
    size_t colon = tok.find(':');
    std::string rest = colon == std::string::npos ? tok : tok.substr(colon + 1);
    for (char c : rest)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostfw_trace_configure("*=0xFF");
  hostfw_trace_set_sink(dropLine, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // up to the first NUL, as a C string is
  const std::string before = text;
  int resolve = (sel & 1) != 0 && numericHosts(text) ? 1 : 0;

  RQRPCAddressList list;
  (void)list.AddUsingAddressList(&text[0], resolve);
  if (text != before) __builtin_trap();

  uint32_t n = 0;
  RQRPCAddress* cursor = nullptr;
  socket_addr_t* sa;
  uint32_t len, fam;
  char* name;
  while (list.GetNextSocket(&cursor, &sa, &len, &fam, &name) == RQX_Success) {
    if (strnlen(name, ZWX_ADDRESS_NAME_SIZE) >= ZWX_ADDRESS_NAME_SIZE) __builtin_trap();
    if (len > SOCKET_ADDR_MAX) __builtin_trap();
    ++n;
  }
  if (n != list.count) __builtin_trap();

  const int room = 1 + (sel >> 1);
  std::string out(static_cast<size_t>(room) + 16, 'Z');
  (void)list.BuildAddressList(&out[0], room);
  if (strnlen(out.data(), static_cast<size_t>(room)) >= static_cast<size_t>(room)) __builtin_trap();
  for (size_t i = static_cast<size_t>(room); i < out.size(); ++i)
    if (out[i] != 'Z') __builtin_trap();
  return 0;
}
