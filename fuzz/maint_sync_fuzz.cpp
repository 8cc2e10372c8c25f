// The collected attributes of a synchronisation and the retention text of a trim, from
// arbitrary bytes: the first byte picks the count's sign trick, then each name is one
// length byte (signed; values past the name test the over-long check) and its text up to a
// newline. Accepted records are compared with a fixed schema; the whole input is also read
// as a retention text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "control/maintenance.h"
#include "foundation/rq_storage.h"
#include "history/column_schema.h"
#include "hostfw/trc1.h"

namespace {

void dropLine(const char*, const char*, void*) {}

ColumnSchema* schema() {
  static ColumnSchema* s = [] {
    hostfw_trace_configure("*=0xFF");
    hostfw_trace_set_sink(dropLine, nullptr);
    ColumnSchema* cs = RQCNEW(ColumnSchema, "ColumnSchema", RQX_NativeFormat);
    const char* cols[] = {"TMZDIFF", "WRITETIME", "ORIGINNODE", "NAME", "VALUE", "SAMPLES",
                          "INTERVAL"};
    short off = 0;
    for (const char* c : cols) {
      cs->describeProperty(0, 452, 0, nullptr, 0, nullptr, 0, nullptr, 0, "ZTSTA", 5, c,
                           static_cast<short>(strlen(c)), 4, 0, 0, off, nullptr);
      off = static_cast<short>(off + 4);
    }
    return cs;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int hours = 0;
  rqRetainHours(text.c_str(), &hours);

  if (size == 0) return 0;
  std::vector<std::string> names;
  std::vector<int32_t> lengths;
  size_t i = 1;
  while (i < size && names.size() < 64) {
    int8_t len = static_cast<int8_t>(data[i++]);
    size_t end = i;
    while (end < size && data[end] != '\n') ++end;
    names.emplace_back(reinterpret_cast<const char*>(data + i), end - i);
    lengths.push_back(len);
    i = end + 1;
  }
  std::vector<char*> ptrs;
  for (auto& n : names) ptrs.push_back(&n[0]);
  ZWX_SyncInfo info{};
  int32_t count = static_cast<int32_t>(names.size());
  // Counts below the lists' size only; a larger count would be the host's own overrun.
  if ((data[0] & 1) != 0 && count > 0) count = -count;
  if ((data[0] & 2) != 0 && count > 0) count -= 1;
  info.count = count;
  info.names = (data[0] & 4) != 0 ? nullptr : ptrs.data();
  info.nameLengths = (data[0] & 8) != 0 ? nullptr : lengths.data();
  if ((data[0] & 16) != 0 && !ptrs.empty()) ptrs[ptrs.size() / 2] = nullptr;
  if (rqSyncInfoCheck(&info) == RQX_Success) rqColumnSetChanged(schema(), &info, "ZTSTA");
  return 0;
}
