// The export-progress file against arbitrary bytes: the store loads what it can, and lookups
// and an update work over whatever it kept. A damaged file is kept aside under a new name;
// those copies are removed before the next input.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "history/rq_exporter_configuration.h"
#include "fuzz/history_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = hfuzz::scratch();
  hfuzz::clearScratch();
  const std::string path = dir + "/zwxexp.cfg";
  if (!hfuzz::writeFile(path, data, size)) return 0;
  RQExporterConfiguration* cfg = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.c_str());
  RQX_Status st = RQX_Success;
  unsigned char copy[kCfgDataSize];
  (void)cfg->locateConfigRecord(HISTORYCONFIG2, "Fuzz_Table", &st, copy);
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(7, "1260101000000000", d2);
  (void)cfg->replaceConfigRecord(HISTORYCONFIG2, "Fuzz_Table", d2, kHistConfig2Len, 1, 1, 0);
  delete cfg;
  // Codec alone over each 128-byte piece.
  for (size_t off = kCfgHeaderSize; off + kCfgRecordSize <= size; off += kCfgRecordSize) {
    CFGRECORD rec;
    const char* why = nullptr;
    (void)rqDecodeCfgRecord(data + off, kCfgRecordSize, &rec, &why);
  }
  return 0;
}
