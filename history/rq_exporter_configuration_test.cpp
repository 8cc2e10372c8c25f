// Export-progress store against files written by the history writer.
#include "history/rq_exporter_configuration.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "histwriter.h"
#include "history/file_ops.h"
#include "tests/support/trace_capture.h"

namespace hw = histwriter;

namespace {

// Three 16-digit times in rising order, kT1 < kT2 < kT3. The reconcile cases decide which record
// is newer from this order, so a changed value must keep it.
const char kT1[] = "1260101000000000";
const char kT2[] = "1260102120000000";
const char kT3[] = "1260103235959000";

// A failed read comes back as text that no config file could equal, so a comparison with expected
// bytes fails and prints the reason, without an assertion at each call.
std::string readAll(const std::string& path) {
  std::string bytes, err;
  if (!hw::readFile(path, &bytes, &err)) return "<unreadable: " + err + ">";
  return bytes;
}

// An ASSERT in a helper leaves only the helper. The calling test runs on after a failed write, and
// its later checks then fail as well.
void writeCfg(const std::string& path, const hw::CfgFile& f, const hw::CfgDamage& d = {}) {
  std::string err;
  uint64_t size = 0;
  ASSERT_TRUE(hw::writeProgressFile(path, f, d, &size, &err)) << err;
}

// Names come in the order readdir gives them, unsorted. Callers therefore compare with a list of
// one name, look at the size, or test both places of a pair. A directory that can't be opened
// gives an empty list.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Type-2 lookup: true with the counter and time when found.
bool lookup2(RQExporterConfiguration& cfg, const char* key, uint32_t* num, std::string* time,
             RQX_Status* status) {
  // The store copies the record's data into this buffer under its lock, so decoding it below can't
  // race with a replace in another thread.
  unsigned char copy[kCfgDataSize];
  unsigned char* data = cfg.locateConfigRecord(HISTORYCONFIG2, key, status, copy);
  // Nothing is written to *num or *time when there is no record, so callers that print or compare
  // them must have set them first. *status tells an absent record (RQX_Success) from a cache that
  // could not be initialised.
  if (data == nullptr) return false;
  // Room for the 16 digits of a time and the closing NUL.
  char t[17];
  rqDecodeHistConfig2(data, num, t);
  *time = t;
  return true;
}

// Each object has a type-2 and a type-1 record with the same time, so loading finds nothing to
// reconcile and leaves the file's bytes as they are. Tests that compare the file with its original
// content depend on that. The fifth record, of type 3, shows that records of other types are
// carried along unchanged.
hw::CfgFile consistentFile() {
  hw::CfgFile f;
  f.records = {hw::historyConfig2("ObjectA", 12, kT1), hw::historyConfig1("ObjectA", kT1),
               hw::historyConfig2("ObjectB", 0, kT2), hw::historyConfig1("ObjectB", kT2)};
  hw::CfgRecord other;
  other.type = 3;
  other.key = "Other";
  other.subreclen = 5;
  other.data = std::string("abcde");
  f.records.push_back(other);
  return f;
}

class ConfigStore : public ::testing::Test {
 protected:
  // Armed faults are shared by the whole process, not held by the fixture. One that a test armed
  // but did not use up would otherwise strike the file operations of the next test.
  void TearDown() override { rqTestClearFileFaults(); }
  std::string cfgPath() const { return dir.file("zwxexp.cfg"); }
  TempDir dir;
};

// The store's codec and the history writer's codec are separate code, so equal bytes show that
// both agree on the layout. Comparing the store only with itself would miss an error made alike in
// encoding and decoding.
TEST_F(ConfigStore, CodecMatchesTheWriter) {
  // Value-initialised, because the whole 128-byte image is compared: stray bytes behind the key or
  // behind the data would make it differ from the writer's.
  CFGRECORD rec{};
  rec.type = HISTORYCONFIG2;
  strcpy(rec.key, "Some_Object");
  rec.subreclen = kHistConfig2Len;
  rqEncodeHistConfig2(1234, kT2, rec.data);
  rec.next = &rec;  // a link in memory must not reach the file
  rec.prev = &rec;
  unsigned char image[kCfgRecordSize];
  rqEncodeCfgRecord(rec, image);
  EXPECT_EQ(hw::encodeCfgRecord(hw::historyConfig2("Some_Object", 1234, kT2)),
            std::string(reinterpret_cast<char*>(image), sizeof image));

  unsigned char header[kCfgHeaderSize];
  rqEncodeCfgHeader(7, header);
  EXPECT_EQ(hw::encodeCfgHeader(101, 7),
            std::string(reinterpret_cast<char*>(header), sizeof header));

  CFGRECORD back;
  const char* why = nullptr;
  ASSERT_TRUE(rqDecodeCfgRecord(image, sizeof image, &back, &why));
  EXPECT_STREQ("Some_Object", back.key);
  uint32_t num;
  char t[17];
  rqDecodeHistConfig2(back.data, &num, t);
  EXPECT_EQ(1234u, num);
  EXPECT_STREQ(kT2, t);
}

// Absence is the one open failure that leads to a new file. Error 2 is ENOENT; compare
// OpenFailureOtherThanAbsentLeavesTheFile for the opposite outcome.
TEST_F(ConfigStore, MissingFileIsCreatedWithTheHeaderAlone) {
  TraceCapture cap("*=0xFF");
  RQExporterConfiguration cfg(dir.path().c_str());
  EXPECT_EQ(RQX_Success, cfg.cacheStatus());
  EXPECT_TRUE(cap.contains("Error 2 opening config file '" + cfgPath() + "'"));
  EXPECT_TRUE(cap.contains("Config file not present, creating one now."));
  EXPECT_TRUE(cap.contains("No config records to process"));
  EXPECT_EQ(hw::encodeCfgFile(hw::CfgFile()), readAll(cfgPath()));
  // Starts as an error so that the check after the lookup shows that the store itself set the
  // status to RQX_Success for a record that doesn't exist.
  RQX_Status st = RQX_InternalError;
  uint32_t num;
  std::string time;
  EXPECT_FALSE(lookup2(cfg, "ObjectA", &num, &time, &st));
  EXPECT_EQ(RQX_Success, st);
}

TEST_F(ConfigStore, RoundTripIsByteForByte) {
  hw::CfgFile f = consistentFile();
  writeCfg(cfgPath(), f);
  const std::string original = readAll(cfgPath());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  EXPECT_EQ(original, readAll(cfgPath()));  // nothing to reconcile: not rewritten
  // Unlike syncConfiguration, this call rewrites the file though nothing is pending, which is what
  // makes the comparison below a test of load and save together.
  ASSERT_EQ(RQX_Success, cfg.saveConfiguration());
  EXPECT_EQ(original, readAll(cfgPath()));
  // The temporary file of the rewrite must be gone, renamed over the old name.
  EXPECT_EQ(std::vector<std::string>{"zwxexp.cfg"}, dirEntries(dir.path()));

  RQX_Status st;
  uint32_t num = 0;
  std::string time;
  ASSERT_TRUE(lookup2(cfg, "ObjectA", &num, &time, &st));
  EXPECT_EQ(12u, num);
  EXPECT_EQ(kT1, time);
  EXPECT_FALSE(lookup2(cfg, "objecta", &num, &time, &st));  // keys are case-sensitive
  EXPECT_EQ(RQX_Success, st);
}

// A replaced record leaves its place and is appended to the ring. From A2 A1 B2 B1 Other,
// replacing A2 gives A1 B2 B1 Other A2, replacing A1 gives B2 B1 Other A2 A1, and the new C2 then
// goes last.
TEST_F(ConfigStore, ReplaceWritesBothRecordsLastInTheFile) {
  writeCfg(cfgPath(), consistentFile());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  unsigned char d2[kHistConfig2Len], d1[kHistConfig1Len];
  rqEncodeHistConfig2(77, kT3, d2);
  rqEncodeHistConfig1(kT3, d1);
  // saveFile 0 here and 1 on the next call: the object's two records reach the disk in a single
  // rewrite, so the file doesn't hold a new type-2 record beside an old type-1 record between
  // them.
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 0, 0));
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG1, "ObjectA", d1, 17, 1, 1, 0));
  // A new object is added the same way.
  rqEncodeHistConfig2(3, kT1, d2);
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectC", d2, 24, 1, 1, 0));
  // Without create an absent record is an error.
  EXPECT_EQ(RQX_ConfigRecordNotFound,
            cfg.replaceConfigRecord(HISTORYCONFIG1, "NoSuch", d1, 17, 0, 1, 0));

  hw::CfgFile back;
  std::string err;
  ASSERT_TRUE(hw::decodeCfgFile(readAll(cfgPath()), &back, &err)) << err;
  // Five records loaded plus ObjectC's one; the two replacements must not add to the count, nor
  // may the refused "NoSuch". The header's count has to agree with the records that follow it.
  ASSERT_EQ(6u, back.records.size());
  EXPECT_EQ(6, back.headerCount);
  std::vector<std::pair<int, std::string>> order;
  for (const auto& r : back.records) order.emplace_back(r.type, r.key);
  // ObjectB's records and "Other" keep their places; the replaced ones stand last.
  std::vector<std::pair<int, std::string>> expected = {
      {2, "ObjectB"}, {1, "ObjectB"}, {3, "Other"}, {2, "ObjectA"}, {1, "ObjectA"},
      {2, "ObjectC"}};
  EXPECT_EQ(expected, order);
  uint32_t num;
  std::string time;
  // Index 3 is ObjectA's type-2 record and index 4 its type-1 record, by the order checked above.
  ASSERT_TRUE(hw::cfgConfig2(back.records[3], &num, &time));
  EXPECT_EQ(77u, num);
  EXPECT_EQ(kT3, time);
  ASSERT_TRUE(hw::cfgConfig1(back.records[4], &time));
  EXPECT_EQ(kT3, time);
  // The ring's links are addresses that mean nothing to another process, so they go to the file as
  // zero.
  for (const auto& r : back.records) {
    EXPECT_EQ(0u, r.next);
    EXPECT_EQ(0u, r.prev);
  }
}

// A missing partner is created and the older of two is brought up to the later time. The counter
// belongs to the type-2 time: when type 1 is later (kT3 against kT2), the counter 15 no longer
// applies and becomes 0; when type 2 is later, 15 stays and only type 1 changes. Equal times need
// no change, so the file is not rewritten.
TEST_F(ConfigStore, ReconcileGivesEveryKeyBothTypesWithTheNewerTime) {
  struct Case {
    const char* name;
    std::vector<hw::CfgRecord> records;
    bool rewritten;
    uint32_t num2;
    const char* time;  // of both records after the reconcile
  } cases[] = {
      {"only type 2", {hw::historyConfig2("K", 15, kT2)}, true, 15, kT2},
      {"only type 1", {hw::historyConfig1("K", kT2)}, true, 0, kT2},
      {"type 1 later", {hw::historyConfig1("K", kT3), hw::historyConfig2("K", 15, kT2)}, true, 0,
       kT3},
      {"type 2 later", {hw::historyConfig1("K", kT1), hw::historyConfig2("K", 15, kT2)}, true,
       15, kT2},
      {"equal", {hw::historyConfig1("K", kT2), hw::historyConfig2("K", 15, kT2)}, false, 15, kT2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that no case loads the file that the one before it left in the
    // fixture's directory.
    TempDir d;
    hw::CfgFile f;
    f.records = c.records;
    writeCfg(d.file("zwxexp.cfg"), f);
    const std::string before = readAll(d.file("zwxexp.cfg"));
    RQExporterConfiguration cfg(d.path().c_str());
    ASSERT_EQ(RQX_Success, cfg.cacheStatus());
    const std::string after = readAll(d.file("zwxexp.cfg"));
    // The file is read again after the constructor alone, so any difference comes from the load
    // and its reconcile step.
    EXPECT_EQ(c.rewritten, before != after);
    hw::CfgFile back;
    std::string err;
    ASSERT_TRUE(hw::decodeCfgFile(after, &back, &err)) << err;
    // Exactly one record of each type has to remain: neither a second copy from an update nor a
    // missing partner would pass.
    ASSERT_EQ(2u, back.records.size());
    for (const auto& r : back.records) {
      std::string time;
      uint32_t num = 0;
      if (r.type == 1) {
        ASSERT_TRUE(hw::cfgConfig1(r, &time));
      } else {
        ASSERT_TRUE(hw::cfgConfig2(r, &num, &time));
        EXPECT_EQ(c.num2, num);
      }
      EXPECT_EQ(c.time, time);
    }
  }
}

// Every case goes through the same steps: load, check what survived, compare the copy kept aside,
// update, and load again. Records have a fixed length, so the start of the next one is known even
// when a length word is wrong, and one bad record doesn't cost those behind it.
TEST_F(ConfigStore, DamagedRecordIsDroppedAndTheFileKeptAsideOnce) {
  hw::CfgFile good;
  good.records = {hw::historyConfig2("ObjectA", 12, kT1), hw::historyConfig1("ObjectA", kT1)};
  const std::string goodBytes = hw::encodeCfgFile(good);
  // Changes only the length word; key, data and time stay valid, so the record is refused for its
  // length and for nothing else.
  auto withLength = [](int32_t length) {
    hw::CfgRecord r = hw::historyConfig1("ObjectB", kT2);
    r.length = length;
    return hw::encodeCfgRecord(r);
  };
  hw::CfgRecord badSub = hw::historyConfig1("ObjectB", kT2);
  badSub.subreclen = 200;
  hw::CfgRecord negSub = hw::historyConfig1("ObjectB", kT2);
  negSub.subreclen = -1;
  // The 68 characters fill the key field and leave no byte for the closing NUL. A reader that
  // trusted the key as a C string would run on into the fields behind it.
  hw::CfgRecord noNul = hw::historyConfig1(std::string(68, 'K'), kT2);
  const hw::CfgRecord objectC2 = hw::historyConfig2("ObjectC", 4, kT3);
  const hw::CfgRecord objectC1 = hw::historyConfig1("ObjectC", kT3);

  struct Case {
    const char* name;
    std::string bytes;
    // False for the two files that end before the first record. "cut record" keeps ObjectA's
    // type-2 record whole and only 60 bytes of its type-1 record, so the type-2 lookup still
    // succeeds.
    bool objectA;  // ObjectA's records survive
  } cases[] = {
      {"empty file", "", false},
      {"short header", goodBytes.substr(0, 100), false},
      {"cut record", goodBytes.substr(0, kCfgHeaderSize + kCfgRecordSize + 60), true},
      {"length word 60", goodBytes + withLength(60), true},
      {"length word 0", goodBytes + withLength(0), true},
      {"length word 1 GiB", goodBytes + withLength(1 << 30), true},
      {"length word 0x80000000", goodBytes + withLength(INT32_MIN), true},
      {"subreclen 200", goodBytes + hw::encodeCfgRecord(badSub), true},
      {"subreclen -1", goodBytes + hw::encodeCfgRecord(negSub), true},
      {"key without NUL", goodBytes + hw::encodeCfgRecord(noNul), true},
      {"time beginning with 9", goodBytes + hw::encodeCfgRecord(hw::historyConfig2(
                                                 "ObjectB", 3, "9260102120000000")),
       true},
      {"time with a letter", goodBytes + hw::encodeCfgRecord(hw::historyConfig1(
                                              "ObjectB", "12601021200x0000")),
       true},
      {"damage between good records",
       hw::encodeCfgFile(good) + withLength(7) + hw::encodeCfgRecord(objectC2) +
           hw::encodeCfgRecord(objectC1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string path = d.file("zwxexp.cfg"), err;
    ASSERT_TRUE(hw::writeFile(path, c.bytes, &err)) << err;
    TraceCapture cap("*=0xFF");
    {
      RQExporterConfiguration cfg(d.path().c_str());
      // Damage is not a failure of the cache: the store works on with what it could keep, and the
      // trace is the only sign of the loss.
      EXPECT_EQ(RQX_Success, cfg.cacheStatus());
      EXPECT_TRUE(cap.contains("ATTENTION: the damaged config file"));
      RQX_Status st = RQX_Success;
      uint32_t num = 0;
      std::string time;
      EXPECT_EQ(c.objectA, lookup2(cfg, "ObjectA", &num, &time, &st));
      EXPECT_EQ(RQX_Success, st);
      EXPECT_FALSE(lookup2(cfg, "ObjectB", &num, &time, &st));
      // The damaged file is kept byte for byte beside the rewritten one.
      std::vector<std::string> names = dirEntries(d.path());
      // The rewritten file and one copy, with no temporary file left behind. The order of the two
      // names is not fixed, hence the choice on the next line.
      ASSERT_EQ(2u, names.size());
      std::string aside = names[0] == "zwxexp.cfg" ? names[1] : names[0];
      EXPECT_EQ(0u, aside.rfind("zwxexp.cfg.", 0));
      EXPECT_EQ(c.bytes, readAll(d.file(aside)));
      hw::CfgFile back;
      ASSERT_TRUE(hw::decodeCfgFile(readAll(path), &back, &err)) << err;
      // The dropped record must be absent from the file as well as from the cache; otherwise the
      // next load would report the same damage again.
      for (const auto& r : back.records) EXPECT_NE("ObjectB", r.key);
      // An update works and is written.
      unsigned char d2[kHistConfig2Len];
      rqEncodeHistConfig2(1, kT3, d2);
      EXPECT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectZ", d2, 24, 1, 1, 0));
    }
    // Loaded again, the file is sound: nothing more is kept aside.
    RQExporterConfiguration again(d.path().c_str());
    EXPECT_EQ(RQX_Success, again.cacheStatus());
    EXPECT_EQ(2u, dirEntries(d.path()).size());
    RQX_Status st = RQX_Success;
    uint32_t num = 0;
    std::string time;
    EXPECT_TRUE(lookup2(again, "ObjectZ", &num, &time, &st));
    EXPECT_EQ(c.objectA, lookup2(again, "ObjectA", &num, &time, &st));
  }
}

// The cache lacks the damaged part, so a rewrite without a copy aside would destroy the only place
// where those bytes still exist. The store therefore serves lookups but refuses to save.
TEST_F(ConfigStore, DamagedFileThatCannotBeKeptAsideIsNeverRewritten) {
  hw::CfgFile good;
  good.records = {hw::historyConfig2("ObjectA", 12, kT1), hw::historyConfig1("ObjectA", kT1)};
  // The 128 'X' bytes are the size of one whole record, so the two good records before them stay
  // intact.
  std::string bytes = hw::encodeCfgFile(good) + std::string(128, 'X'), err;
  ASSERT_TRUE(hw::writeFile(cfgPath(), bytes, &err)) << err;
  // The aside name is the file's name and a time stamp (20xx: "1...").
  rqTestFailFileOp(RQFileOp::Open, 0, 1, ENOSPC, "zwxexp.cfg.1");
  TraceCapture cap;
  RQExporterConfiguration cfg(dir.path().c_str());
  // Cleared before the update, so the refusal below comes from the store's own memory of the
  // incomplete cache and not from an injected error.
  rqTestClearFileFaults();
  EXPECT_EQ(RQX_Success, cfg.cacheStatus());
  EXPECT_TRUE(cap.contains("ATTENTION: unable to keep the damaged config file"));
  RQX_Status st = RQX_Success;
  uint32_t num = 0;
  std::string time;
  EXPECT_TRUE(lookup2(cfg, "ObjectA", &num, &time, &st));
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(1, kT3, d2);
  // The caller must learn that its update did not reach the disk, even though the status of the
  // cache is RQX_Success.
  EXPECT_NE(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 1, 0));
  EXPECT_EQ(bytes, readAll(cfgPath()));
  EXPECT_EQ(std::vector<std::string>{"zwxexp.cfg"}, dirEntries(dir.path()));
}

TEST_F(ConfigStore, FailedRewriteIsRepeatedByTheNextUpdateOfAnyRecord) {
  writeCfg(cfgPath(), consistentFile());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(5, kT3, d2);
  // Only one rename fails, so the fault is used up by the next call and the update after it can
  // succeed without clearing anything.
  rqTestFailFileOp(RQFileOp::Rename, 0, 1, EIO, "zwxexp.cfg");
  EXPECT_EQ(RQX_ConfigIOError,
            cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 1, 0));
  // An update of another object that asks for no rewrite still brings the file level.
  rqEncodeHistConfig2(6, kT3, d2);
  // saveFile is 0, yet the file is written at once because the earlier failure is remembered. This
  // one rewrite carries both counters, 5 for ObjectA from the failed call and 6 for ObjectB.
  EXPECT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectB", d2, 24, 1, 0, 0));
  hw::CfgFile back;
  std::string err;
  ASSERT_TRUE(hw::decodeCfgFile(readAll(cfgPath()), &back, &err)) << err;
  std::map<std::string, uint32_t> nums;
  for (const auto& r : back.records) {
    uint32_t num = 0;
    std::string time;
    if (hw::cfgConfig2(r, &num, &time)) nums[r.key] = num;
  }
  EXPECT_EQ(5u, nums["ObjectA"]);
  EXPECT_EQ(6u, nums["ObjectB"]);
}

// Irregular files that still give a usable cache: the surplus is ignored and ObjectA's first
// record, counter 12, is what a lookup finds.
TEST_F(ConfigStore, EdgeFilesThatLoad) {
  hw::CfgFile one;
  one.records = {hw::historyConfig2("ObjectA", 12, kT1), hw::historyConfig1("ObjectA", kT1)};
  hw::CfgRecord emptyKey = hw::historyConfig1("", kT2);
  hw::CfgRecord noData = hw::historyConfig1("ObjectZ", kT2);
  noData.subreclen = 0;
  hw::CfgFile dup = one;
  // The second ObjectA record is later (kT3) and has a higher counter (99), so the result 12 shows
  // that position in the file decides between duplicates, not the time.
  dup.records.push_back(hw::historyConfig2("ObjectA", 99, kT3));
  hw::CfgFile ignored = one;
  ignored.records.push_back(emptyKey);
  ignored.records.push_back(noData);

  struct Case {
    const char* name;
    std::string bytes;
    const char* trace;
    bool found;
  } cases[] = {
      {"header alone", hw::encodeCfgFile(hw::CfgFile()), "No config records to process", false},
      {"one stray byte", hw::encodeCfgFile(one) + "x", nullptr, true},
      {"three stray bytes", hw::encodeCfgFile(one) + "xyz", nullptr, true},
      {"duplicate", hw::encodeCfgFile(dup), "Duplicate key ObjectA, type 2 found", true},
      {"empty key and no data", hw::encodeCfgFile(ignored),
       "Input data is invalid, ignoring save request, key ObjectZ, type 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string err;
    ASSERT_TRUE(hw::writeFile(d.file("zwxexp.cfg"), c.bytes, &err)) << err;
    TraceCapture cap("*=0xFF");
    RQExporterConfiguration cfg(d.path().c_str());
    EXPECT_EQ(RQX_Success, cfg.cacheStatus());
    // The stray-byte cases name no trace; for them only the status and the lookup are checked.
    if (c.trace != nullptr) {
      EXPECT_TRUE(cap.contains(c.trace));
    }
    RQX_Status st;
    uint32_t num = 0;
    std::string time;
    EXPECT_EQ(c.found, lookup2(cfg, "ObjectA", &num, &time, &st));
    if (c.found) {
      EXPECT_EQ(12u, num);  // the first of two duplicates is kept
      EXPECT_EQ(kT1, time);
    }
  }
  // The file "ignored" causes two messages while a case holds just one, so it is loaded once more
  // here to check the message for the empty key.
  TraceCapture cap;
  TempDir d;
  std::string err;
  ASSERT_TRUE(hw::writeFile(d.file("zwxexp.cfg"), hw::encodeCfgFile(ignored), &err));
  RQExporterConfiguration cfg(d.path().c_str());
  EXPECT_TRUE(cap.contains("Input key is invalid, ignoring save request, type 1"));
}

TEST_F(ConfigStore, OpenFailureOtherThanAbsentLeavesTheFile) {
  writeCfg(cfgPath(), consistentFile());
  const std::string original = readAll(cfgPath());
  // Armed before the store is built, since the constructor opens the file. An unreadable file must
  // not be taken for a missing one: creating a new one would wipe the recorded progress.
  rqTestFailFileOp(RQFileOp::Open, 0, 1, EACCES, "zwxexp.cfg");
  TraceCapture cap;
  RQExporterConfiguration cfg(dir.path().c_str());
  EXPECT_EQ(RQX_ConfigOpenError, cfg.cacheStatus());
  EXPECT_TRUE(cap.contains("Error 13 opening config file"));
  EXPECT_FALSE(cap.contains("Config file not present"));
  EXPECT_EQ(original, readAll(cfgPath()));

  // Once the file can be opened, the next lookup loads it.
  RQX_Status st;
  uint32_t num = 0;
  std::string time;
  // The lookup retries the failed initialisation before it searches, so a passing fault doesn't
  // disable the store for the rest of the process. The retry sets cacheStatus to RQX_Success as
  // well.
  ASSERT_TRUE(lookup2(cfg, "ObjectA", &num, &time, &st));
  EXPECT_EQ(12u, num);
  EXPECT_EQ(RQX_Success, cfg.cacheStatus());
  EXPECT_EQ(original, readAll(cfgPath()));
}

// One failure for each step of the replace: open, write, close and fsync of the temporary file,
// then the rename. All of them come before the new name takes effect, so the old file must be
// whole after each.
TEST_F(ConfigStore, FailedRewriteKeepsTheOldFile) {
  struct Case {
    RQFileOp op;
    int skip;
    RQX_Status expected;
  } cases[] = {{RQFileOp::Open, 0, RQX_ConfigOpenError},
               {RQFileOp::Write, 0, RQX_ConfigIOError},
               {RQFileOp::Close, 0, RQX_ConfigIOError},
               {RQFileOp::Fsync, 0, RQX_ConfigIOError},
               {RQFileOp::Rename, 0, RQX_ConfigIOError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op) * 10 + c.skip);
    TempDir d;
    std::string path = d.file("zwxexp.cfg");
    writeCfg(path, consistentFile());
    const std::string original = readAll(path);
    RQExporterConfiguration cfg(d.path().c_str());
    ASSERT_EQ(RQX_Success, cfg.cacheStatus());
    unsigned char d2[kHistConfig2Len];
    rqEncodeHistConfig2(5, kT3, d2);
    // Armed after the load, so the fault meets the rewrite and not the constructor's own reading
    // of the file.
    rqTestFailFileOp(c.op, c.skip, 1, ENOSPC, c.op == RQFileOp::Open ? "zwxexp.cfg" : nullptr);
    EXPECT_EQ(c.expected, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 1, 0));
    rqTestClearFileFaults();
    EXPECT_EQ(original, readAll(path));
    // A failed rewrite has to remove its temporary file itself, whichever step it stopped at.
    EXPECT_EQ(std::vector<std::string>{"zwxexp.cfg"}, dirEntries(d.path()));
    // The cache kept the new record; the next rewrite stores it.
    ASSERT_EQ(RQX_Success, cfg.saveConfiguration());
    hw::CfgFile back;
    std::string err;
    ASSERT_TRUE(hw::decodeCfgFile(readAll(path), &back, &err)) << err;
    uint32_t num;
    std::string time;
    // The replaced record was appended to the ring, so ObjectA's new type-2 record is the last one
    // in the file.
    ASSERT_TRUE(hw::cfgConfig2(back.records.back(), &num, &time));
    EXPECT_EQ(5u, num);
  }
}

TEST_F(ConfigStore, RewriteFlushesTheFileAndItsDirectory) {
  writeCfg(cfgPath(), consistentFile());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  // The counter runs on through the whole process, so only the difference across the save has a
  // meaning.
  const int before = rqTestFileOpCount(RQFileOp::Fsync);
  ASSERT_EQ(RQX_Success, cfg.saveConfiguration());
  // The new file before its rename, then the directory that holds the new name.
  EXPECT_EQ(before + 2, rqTestFileOpCount(RQFileOp::Fsync));
}

// The type-2 counters of the file as it is on disk, by key.
std::map<std::string, uint32_t> fileCounters(const std::string& path) {
  hw::CfgFile back;
  std::string err;
  std::map<std::string, uint32_t> nums;
  // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value. After a failed decode the map may be empty, and a missing key then reads as
  // 0, which is why callers expect counters other than 0.
  EXPECT_TRUE(hw::decodeCfgFile(readAll(path), &back, &err)) << err;
  for (const auto& r : back.records) {
    uint32_t num = 0;
    std::string time;
    if (hw::cfgConfig2(r, &num, &time)) nums[r.key] = num;
  }
  return nums;
}

// Progress can change far more often than a flush to disk is worth. Updates with saveFile 0 cost
// no file operation, and one sync writes the last state of them all.
TEST_F(ConfigStore, ReplaceWithoutRewriteIsPendingUntilSynced) {
  writeCfg(cfgPath(), consistentFile());
  const std::string original = readAll(cfgPath());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  EXPECT_FALSE(cfg.pendingRecords());
  const int fsyncs = rqTestFileOpCount(RQFileOp::Fsync);
  const int renames = rqTestFileOpCount(RQFileOp::Rename);
  unsigned char d2[kHistConfig2Len];
  // Three updates of the same record, with counters 20, 21 and 22. Only 22 should ever reach the
  // file, as each replaces the one before.
  for (uint32_t n = 20; n <= 22; ++n) {
    rqEncodeHistConfig2(n, kT3, d2);
    ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 0, 0));
  }
  // Readers of the store see the newest record; the file is untouched.
  RQX_Status st;
  uint32_t num = 0;
  std::string time;
  ASSERT_TRUE(lookup2(cfg, "ObjectA", &num, &time, &st));
  EXPECT_EQ(22u, num);
  EXPECT_EQ(original, readAll(cfgPath()));
  EXPECT_EQ(fsyncs, rqTestFileOpCount(RQFileOp::Fsync));
  EXPECT_TRUE(cfg.pendingRecords());

  // One durable replace for the three updates; a second sync has nothing to write.
  ASSERT_EQ(RQX_Success, cfg.syncConfiguration());
  EXPECT_EQ(fsyncs + 2, rqTestFileOpCount(RQFileOp::Fsync));
  EXPECT_EQ(renames + 1, rqTestFileOpCount(RQFileOp::Rename));
  EXPECT_EQ(22u, fileCounters(cfgPath())["ObjectA"]);
  EXPECT_FALSE(cfg.pendingRecords());
  // With nothing pending, a sync returns RQX_Success without touching the file, so callers may
  // call it freely.
  ASSERT_EQ(RQX_Success, cfg.syncConfiguration());
  EXPECT_EQ(fsyncs + 2, rqTestFileOpCount(RQFileOp::Fsync));
}

TEST_F(ConfigStore, AnyRewriteWritesThePendingRecordsToo) {
  writeCfg(cfgPath(), consistentFile());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(30, kT3, d2);
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 0, 0));
  rqEncodeHistConfig2(31, kT3, d2);
  // The save asked for ObjectB writes the whole cache, so ObjectA's waiting counter 30 goes out
  // with it. The pending mark belongs to the store and not to a single record, and this rewrite
  // clears it.
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectB", d2, 24, 1, 1, 0));
  std::map<std::string, uint32_t> nums = fileCounters(cfgPath());
  EXPECT_EQ(30u, nums["ObjectA"]);
  EXPECT_EQ(31u, nums["ObjectB"]);
  EXPECT_FALSE(cfg.pendingRecords());
  const int fsyncs = rqTestFileOpCount(RQFileOp::Fsync);
  ASSERT_EQ(RQX_Success, cfg.syncConfiguration());
  EXPECT_EQ(fsyncs, rqTestFileOpCount(RQFileOp::Fsync));
}

TEST_F(ConfigStore, FailedSyncStaysPendingAndTheNextUpdateRewrites) {
  writeCfg(cfgPath(), consistentFile());
  const std::string original = readAll(cfgPath());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(40, kT3, d2);
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 0, 0));
  // The first fsync of a rewrite is that of the new file, ahead of the rename, so failing it
  // leaves the old file under its name.
  rqTestFailFileOp(RQFileOp::Fsync, 0, 1, EIO);
  EXPECT_EQ(RQX_ConfigIOError, cfg.syncConfiguration());
  rqTestClearFileFaults();
  EXPECT_EQ(original, readAll(cfgPath()));
  // The mark may be cleared only after a rewrite succeeded. Clearing it earlier would make the
  // next sync report success while counter 40 was missing from the file.
  EXPECT_TRUE(cfg.pendingRecords());
  // An update of another object that asks for no rewrite brings the file level.
  rqEncodeHistConfig2(41, kT3, d2);
  ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectB", d2, 24, 1, 0, 0));
  std::map<std::string, uint32_t> nums = fileCounters(cfgPath());
  EXPECT_EQ(40u, nums["ObjectA"]);
  EXPECT_EQ(41u, nums["ObjectB"]);
  EXPECT_FALSE(cfg.pendingRecords());
}

TEST_F(ConfigStore, PendingRecordsReachTheFileWhenTheStoreIsTornDown) {
  writeCfg(cfgPath(), consistentFile());
  {
    RQExporterConfiguration cfg(dir.path().c_str());
    ASSERT_EQ(RQX_Success, cfg.cacheStatus());
    unsigned char d2[kHistConfig2Len];
    rqEncodeHistConfig2(50, kT3, d2);
    ASSERT_EQ(RQX_Success, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 0, 0));
  }
  EXPECT_EQ(50u, fileCounters(cfgPath())["ObjectA"]);

  // The process's store, ended by termConfigurationMgr.
  RQExporterConfiguration* old = TheConfigMgr.get();
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.path().c_str());
  ASSERT_EQ(RQX_Success, TheConfigMgr->cacheStatus());
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(51, kT3, d2);
  ASSERT_EQ(RQX_Success,
            TheConfigMgr->replaceConfigRecord(HISTORYCONFIG2, "ObjectB", d2, 24, 1, 0, 0));
  // Ending the manager deletes the store, which must write its pending records first. The
  // RQX_Success here is followed by a look at the file itself, which has to hold 51.
  EXPECT_EQ(RQX_Success, termConfigurationMgr());
  TheConfigMgr = old;
  EXPECT_EQ(51u, fileCounters(cfgPath())["ObjectB"]);
}

// The new record must be allocated before the old one is unlinked. In the opposite order, a failed
// allocation would lose the object's progress from the cache and, at the next save, from the file.
TEST_F(ConfigStore, ReplaceWithoutStorageKeepsTheOldRecord) {
  writeCfg(cfgPath(), consistentFile());
  const std::string original = readAll(cfgPath());
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  unsigned char d2[kHistConfig2Len];
  rqEncodeHistConfig2(77, kT3, d2);
  // Armed only after the load, which allocates cache records too and would otherwise use up the
  // fault.
  rqTestFailConfigRecordAlloc(1);
  EXPECT_EQ(RQX_NoMemory, cfg.replaceConfigRecord(HISTORYCONFIG2, "ObjectA", d2, 24, 1, 1, 0));
  rqTestFailConfigRecordAlloc(0);
  // The object's progress is still there, and a later rewrite keeps it in its place.
  RQX_Status st;
  uint32_t num = 0;
  std::string time;
  ASSERT_TRUE(lookup2(cfg, "ObjectA", &num, &time, &st));
  EXPECT_EQ(12u, num);
  EXPECT_EQ(kT1, time);
  ASSERT_EQ(RQX_Success, cfg.saveConfiguration());
  // Identical bytes show more than the old values: a replace that had gone halfway would have
  // moved ObjectA's record to the end.
  EXPECT_EQ(original, readAll(cfgPath()));
}

// Each thread works on its own key, so it must read back exactly the counter it has just put,
// whatever the others do. What they share is the ring and the file, which every second call
// rewrites in full while other threads change records.
TEST_F(ConfigStore, ConcurrentReplaceAndLookupOfDifferentObjects) {
  RQExporterConfiguration cfg(dir.path().c_str());
  ASSERT_EQ(RQX_Success, cfg.cacheStatus());
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads start.
    pool.emplace_back([&cfg, t] {
      std::string key = "Object" + std::to_string(t);
      for (uint32_t i = 1; i <= 25; ++i) {
        unsigned char d2[kHistConfig2Len], d1[kHistConfig1Len];
        rqEncodeHistConfig2(i, kT2, d2);
        rqEncodeHistConfig1(kT2, d1);
        // alreadyLocked is 0, so the store takes its lock itself; passing another value here would
        // let the threads change the ring at the same time.
        EXPECT_EQ(RQX_Success,
                  cfg.replaceConfigRecord(HISTORYCONFIG2, key.c_str(), d2, 24, 1, 0, 0));
        EXPECT_EQ(RQX_Success,
                  cfg.replaceConfigRecord(HISTORYCONFIG1, key.c_str(), d1, 17, 1, 1, 0));
        RQX_Status st;
        uint32_t num = 0;
        std::string time;
        EXPECT_TRUE(lookup2(cfg, key.c_str(), &num, &time, &st));
        EXPECT_EQ(i, num);
      }
    });
  }
  for (auto& th : pool) th.join();
  hw::CfgFile back;
  std::string err;
  ASSERT_TRUE(hw::decodeCfgFile(readAll(cfgPath()), &back, &err)) << err;
  // Four objects with two records each. More would mean that a replace added instead of replacing,
  // fewer that a thread's record was lost.
  EXPECT_EQ(8u, back.records.size());
}

TEST_F(ConfigStore, SingletonUsesTheHistoryDirectory) {
  // Must be set before initConfigurationMgr, as the store reads the directory when it is built and
  // keeps the finished file name.
  ScopedEnv env("RQAGF_HIST_DIR", dir.path().c_str());
  EXPECT_EQ(RQX_Success, initConfigurationMgr());
  ASSERT_NE(nullptr, TheConfigMgr.get());
  EXPECT_EQ(cfgPath(), TheConfigMgr->fileName());
  EXPECT_EQ(hw::encodeCfgFile(hw::CfgFile()), readAll(cfgPath()));
  EXPECT_EQ(RQX_Success, termConfigurationMgr());
  // Ending the manager also clears the global pointer, so later code can tell that there is no
  // store.
  EXPECT_EQ(nullptr, TheConfigMgr.get());
}

// Simply joining the directory and the file name with a slash would turn "" into "/zwxexp.cfg".
// The name must stay relative instead.
TEST_F(ConfigStore, EmptyDirectoryMeansWorkingDirectory) {
  // An empty directory name is not the root directory.
  char cwd[1024];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // The working directory belongs to the whole process. The checks inside the block are EXPECT, so
  // a failure there still reaches the chdir back below.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  {
    RQExporterConfiguration cfg("");
    EXPECT_STREQ("zwxexp.cfg", cfg.fileName());
    EXPECT_EQ(RQX_Success, cfg.cacheStatus());
  }
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_EQ(hw::encodeCfgFile(hw::CfgFile()), readAll(cfgPath()));
}

}  // namespace

namespace {

// The pid of a child that has already ended (not reused this soon).
long endedPid() {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited from the test process.
  if (pid == 0) _exit(0);
  int st = 0;
  // Until it is waited for, an ended child remains as a zombie and its pid still counts as
  // existing, which could make the store take it for a running process.
  waitpid(pid, &st, 0);
  return static_cast<long>(pid);
}

void touch(const std::string& path) {
  std::string err;
  ASSERT_TRUE(hw::writeFile(path, "partial", &err)) << err;
}

}  // namespace

// What a crash in a rewrite left is removed at the next load; what a live rewrite uses, or
// any other file, stays.
TEST_F(ConfigStore, StaleTemporariesAreRemovedAtTheNextLoad) {
  writeCfg(dir.file("zwxexp.cfg"), consistentFile());
  const std::string ended = std::to_string(endedPid());
  const std::string self = std::to_string(static_cast<long>(getpid()));
  // Two reasons to remove a file: its process has ended, or it carries this process's own pid with
  // a number that no rewrite here uses. The second case matters when a pid is used again after a
  // crash; 4000000000 is far from the numbers a test run reaches.
  const std::vector<std::string> stale = {"zwxexp.cfg.tmp" + ended + "_3",
                                          "zwxexp.cfg.tmp" + self + "_4000000000"};
  // Each name fails one condition of the match: a running process, characters after the number, a
  // missing number, a missing pid, or a different file. The copy kept aside matters most, since it
  // may hold the only record of damaged data.
  const std::vector<std::string> kept = {
      "zwxexp.cfg.tmp1_5",                 // a process that runs
      "zwxexp.cfg.tmp" + ended + "_3x",    // not a name the store makes
      "zwxexp.cfg.tmp" + ended,            // not one either
      "zwxexp.cfg.tmp_" + ended,
      "zwxexp.cfg.1260103235959",          // a damaged file kept aside
      "ZTSTA.tmp" + ended + "_3",          // a temporary of another file
      "zwxexp.cfgX.tmp" + ended + "_3"};
  for (const auto& n : stale) touch(dir.file(n));
  for (const auto& n : kept) touch(dir.file(n));
  // A rewrite of this process that is under way.
  RQDurableReplace live;
  // Begun before the store is built, so its temporary file exists during the cleanup. It has this
  // process's pid, like the second stale name, and only the fact that a rewrite is using it tells
  // them apart.
  ASSERT_EQ(live.begin(dir.file("zwxexp.cfg").c_str(), nullptr, 0600, false), 0);
  std::string liveName = live.tmpPath();

  TraceCapture cap("*=0x80");
  RQExporterConfiguration cfg(dir.path().c_str());
  EXPECT_EQ(cfg.cacheStatus(), RQX_Success);
  for (const auto& n : stale) {
    EXPECT_NE(access(dir.file(n).c_str(), F_OK), 0) << n;
    EXPECT_TRUE(cap.contains("Removed " + dir.file(n) + ", left by a rewrite")) << n;
  }
  for (const auto& n : kept) EXPECT_EQ(access(dir.file(n).c_str(), F_OK), 0) << n;
  EXPECT_EQ(access(liveName.c_str(), F_OK), 0);
  // Removing the live temporary file would show here at the latest: the write might still succeed
  // on the open file, but the rename in commit would find no name to move.
  ASSERT_EQ(live.write("x", 1), 0);
  EXPECT_EQ(live.commit(), 0);  // the live rewrite ends as it would have
  EXPECT_EQ(readAll(dir.file("zwxexp.cfg")), "x");
}
