// The names of the statuses, one entry per enumerator of zwx_status.h (the table is written
// from the header at build time).
#include "tools/zwxhost/commands.h"
#include "zwx_status.h"

namespace {

struct StatusName {
  RQX_Status value;
  const char* name;
};
const StatusName kNames[] = {
#include "zwxhost_status_names.inc"
};

}  // namespace

const char* hostStatusName(int status) {
  for (const StatusName& n : kNames)
    if (static_cast<int>(n.value) == status) return n.name;
  return "UNKNOWN";
}
