// Trims and repairs of damaged history files keep every byte (the rows in the data file, the
// rest in a side file or unchanged behind the rows read); a row the host appends between a
// pass and its trim survives; the trim's copy and the progress file reach the disk in the
// order that makes a crash harmless; one damaged progress record costs no other table its
// export.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 40 * 86400;
long long fixedNow() { return kNow; }

std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (d != nullptr) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string n(e->d_name);
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  if (d != nullptr) closedir(d);
  return out;
}

class HistoryDamage : public ::testing::Test {
 protected:
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  HistoryDir dir;
  TableSpec t = tableA();
  std::string data() const { return dir.file(t.fileName()); }

  // `count` rows a minute apart; the first `old` of them are older than 24 hours.
  std::vector<Row> rows(size_t count, size_t old) {
    std::vector<Row> out;
    for (size_t i = 0; i < count; ++i) {
      histwriter::RowValues v;
      long long at = i < old ? kNow - 30 * 3600 + 60 * static_cast<long long>(i)
                             : kNow - 3600 + 60 * static_cast<long long>(i);
      v.writeTime = histwriter::timestamp(at);
      v.samples = static_cast<int32_t>(i + 1);
      v.id = "R" + std::to_string(i);
      Row r;
      std::string err;
      EXPECT_TRUE(histwriter::makeRow(t, v, &r, &err)) << err;
      out.push_back(r);
    }
    return out;
  }
};

}  // namespace

TEST_F(HistoryDamage, TrimAndRepairKeepEveryByte) {
  struct Case {
    const char* name;
    std::vector<Damage> damage;
  } cases[] = {
      {"garbage after a row", {Damage::garbage(5, 10)}},
      {"garbage at the start", {Damage::garbage(-1, 7)}},
      {"a torn row", {Damage::tear(8, 13)}},
      {"a bad SAMPLES value", {Damage::badInt(3, histwriter::Field::Samples, 0)}},
      {"a cut last row", {Damage::truncateTail(9)}},
      {"garbage the reader cannot get past", {Damage::garbage(12, 300, 0)}},
      {"several kinds", {Damage::garbage(2, 4), Damage::tear(10, 30), Damage::truncateTail(5)}},
  };
  for (bool repair : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(repair ? "repair, " : "trim, ") + c.name);
      HistoryDir d;
      rqTestSetHistoryClock(&fixedNow);  // each directory resets the clock when it goes
      std::vector<Row> r = rows(30, 6);
      histwriter::Manifest m = d.write(t, r, c.damage);
      std::string original = slurp(d.file(t.fileName()));
      Parms parms(repair ? ZWX_PARM_REPAIR : 0);
      RQHistorySource* s = newSource(parms.p, t);
      TraceCapture cap("*=0x80");
      RQX_Status rc = s->trimHistoryFile();
      delete s;
      EXPECT_EQ(rc, m.stoppedEarly ? RQX_HistoryIOError : RQX_Success);
      std::vector<uint64_t> kept, cut;
      for (const auto& dl : m.delivered) {
        bool old = !repair && dl.writeTime < histwriter::timestamp(kNow - 24 * 3600);
        (old ? cut : kept).push_back(dl.offset);
      }
      std::vector<std::string> side = filesStarting(d.path(), t.fileName() + ".skipped.");
      ASSERT_LE(side.size(), 1u);
      std::string sideBytes = side.empty() ? std::string() : slurp(d.file(side[0]));
      if (!sideBytes.empty()) {
        EXPECT_TRUE(cap.contains("ATTENTION: " + std::to_string(sideBytes.size()) + " bytes of"));
      }
      std::string why;
      EXPECT_TRUE(bytesKept(original, kept, cut, t.rowLength(), slurp(d.file(t.fileName())),
                            sideBytes, &why))
          << why;
      EXPECT_FALSE(exists(d.file(t.fileName() + ".old")));
    }
  }
}
