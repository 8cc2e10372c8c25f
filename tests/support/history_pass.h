// Drives a history source through one export pass the way the export conversation does: open
// (start point from the progress store), openSource (file locked), fetch / filter / convert
// every row, closeSource (unlocked), close with the status a proxy would post. Rows go to a
// callback. Used by the history tests and the history demo.
#ifndef ZWX_TESTS_SUPPORT_HISTORY_PASS_H
#define ZWX_TESTS_SUPPORT_HISTORY_PASS_H

#include <stddef.h>

#include <vector>

#include "history/column_schema.h"
#include "history/rq_history_source.h"

struct HistoryPassResult {
  RQX_Status status = RQX_Success;
  bool opened = false;  // open succeeded, so the pass ran
  size_t rows = 0;      // rows converted and handed to the callback
};

// onRow(const char* nativeRow, size_t length) for every accepted row. proxyStatus is what the
// proxy posts back after a pass that sent rows.
template <class OnRow>
HistoryPassResult runHistoryPass(RQHistorySource* s, RQX_Status proxyStatus, OnRow&& onRow) {
  HistoryPassResult r;
  ColumnSchema* schema = nullptr;
  r.status = s->open(&schema);
  if (r.status != RQX_Success) return r;
  r.opened = true;
  RQX_Status status = s->openSource();
  if (status == RQX_Success) {
    std::vector<char> row(static_cast<size_t>(schema->outRowLen > 0 ? schema->outRowLen : 1));
    for (;;) {
      status = s->fetch();
      if (status != RQX_Success) break;
      RQX_Status f = s->filterRecord();
      if (f == RQX_EndOfData) {
        status = f;
        break;
      }
      if (f != RQX_Success) continue;
      char* pos = row.data();
      status = schema->transferData(&pos);
      if (status != RQX_Success) break;
      onRow(static_cast<const char*>(row.data()), static_cast<size_t>(pos - row.data()));
      r.rows++;
    }
    s->closeSource();
    if (status == RQX_EndOfData) status = r.rows == 0 ? RQX_NoRowsExported : proxyStatus;
  }
  RQX_Status closed = s->close(status);
  if (status == RQX_NoRowsExported) status = RQX_Success;
  r.status = status == RQX_Success ? closed : status;
  return r;
}

#endif
