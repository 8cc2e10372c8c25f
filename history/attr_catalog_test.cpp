#include "history/attr_catalog.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/attr_test_fixture.h"
#include "zwx_attr.h"

namespace {

// The fixture of the reading rules: values carried between entries, a hidden entry, an
// entry without column and an over-long column name.
const char* kRules =
    "* any line not starting with a 4-letter keyword is a comment\n"
    "appl ORD\n"
    "table ORDTBL\n"
    "entry\n"
    "name Orders.Order_Id\n"
    "colu ORDID\n"
    "prec 10\n"
    "affi AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "entry\n"
    "name   Orders . Amount\n"
    "colu AMT\n"
    "scal 2\n"
    "entry HIDDEN\n"
    "name Orders.Secret\n"
    "colu SECRET\n"
    "entry\n"
    "colu NONAME\n"
    "entry\n"
    "name BareAttr\n"
    "colu BARE\n"
    "entry\n"
    "name Orders.NoCol\n"
    "entry\n"
    "name Orders.Long\n"
    "colu ABCDEFGHIJK\n";

struct Built {
  TempDir dir;
  AttrCatalog cat;
  int rc = -1;
  Built(bool exportHidden, std::vector<std::pair<std::string, std::string>> files)
      : cat(exportHidden) {
    std::vector<std::string> paths;
    for (auto& f : files) {
      paths.push_back(dir.file(f.first));
      writeTextFile(paths.back(), f.second);
    }
    std::vector<const char*> p;
    for (auto& s : paths) p.push_back(s.c_str());
    rc = cat.buildFiles(p.data(), static_cast<int>(p.size()));
  }
};

std::string tableColumn(const AttrCatalog& c, const char* name) {
  char t[ATTR_SHORT_SIZE] = "-";
  char col[ATTR_SHORT_SIZE] = "-";
  if (c.getTableColumn(name, t, col) != 1) return "0";
  return std::string(t) + "/" + col;
}

TEST(AttrCatalog, ReadingRulesAndCarriedValues) {
  TraceCapture cap("*=0x80");
  Built b(true, {{"ORDATR", kRules}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.cat.entries(), 5);
  EXPECT_EQ(tableColumn(b.cat, "Orders.Order_Id"), "ORDTBL/ORDID");
  EXPECT_EQ(tableColumn(b.cat, "orders.amount"), "ORDTBL/AMT");  // blanks around "." dropped
  EXPECT_EQ(tableColumn(b.cat, "Orders.Secret"), "ORDTBL/SECRET");  // hidden, allowed
  EXPECT_EQ(tableColumn(b.cat, "BareAttr"), "ORDTBL/BARE");
  EXPECT_EQ(tableColumn(b.cat, "Orders.NoCol"), "0");
  EXPECT_EQ(tableColumn(b.cat, "Orders.Long"), "0");
  EXPECT_TRUE(cap.contains("ERROR: The column name ABCDEFGHIJK is greater than 10"));

  // The entry without a name line took the name before it; the affinity carried on too.
  char attrName[ATTR_NAME_SIZE];
  short scale = -1, prec = -1;
  ASSERT_EQ(b.cat.getAttributeName("ORDTBL.NONAME", attrName, &scale, &prec), 1);
  EXPECT_STREQ(attrName, "Secret");
  ASSERT_EQ(b.cat.getAttributeName("ordtbl.ordid", attrName, &scale, &prec), 1);
  EXPECT_STREQ(attrName, "Order_Id");
  EXPECT_EQ(scale, 0);
  EXPECT_EQ(prec, 10);
  ASSERT_EQ(b.cat.getAttributeName("ORDTBL.AMT", attrName, &scale, &prec), 1);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(prec, 0);  // precision belongs to one entry

  char obj[ATTR_NAME_SIZE];
  char aff[ATTR_AFFINITY_LEN + 4];
  memset(aff, '#', sizeof(aff));
  ASSERT_EQ(b.cat.getAttributeTableName("ordtbl", obj, aff), 1);
  EXPECT_STREQ(obj, "Orders");
  EXPECT_EQ(std::string(aff, ATTR_AFFINITY_LEN), std::string(44, 'A'));
  EXPECT_EQ(aff[ATTR_AFFINITY_LEN], '#');  // exactly 44 bytes written

  // The bare name's record: full name " ." and the name, no object.
  bool bare = false;
  for (int32_t i = 0; i < b.cat.entries(); ++i)
    if (strcmp(b.cat.entryAt(i)->fullName, " .BareAttr") == 0) {
      bare = true;
      EXPECT_STREQ(b.cat.entryAt(i)->object, "");
      EXPECT_STREQ(b.cat.entryAt(i)->attribute, "BareAttr");
    }
  EXPECT_TRUE(bare);
}

TEST(AttrCatalog, HiddenEntriesLeftOutWhenNotExported) {
  // Also when the hidden entry is the last one of its file (no final "entr" line).
  Built b(false, {{"ORDATR", kRules},
                  {"XATR", "appl X\ntable XT\nentry\nname X.A\ncolu A\nentry Hidden\n"
                           "name X.B\ncolu B\n"}});
  ASSERT_EQ(b.rc, 0);
  // The hidden entry is gone; the next one, which took its name, is there.
  EXPECT_EQ(tableColumn(b.cat, "Orders.Secret"), "ORDTBL/NONAME");
  EXPECT_EQ(b.cat.getAttributeName("ORDTBL.SECRET", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tableColumn(b.cat, "Orders.Order_Id"), "ORDTBL/ORDID");
  EXPECT_EQ(tableColumn(b.cat, "X.A"), "XT/A");
  EXPECT_EQ(tableColumn(b.cat, "X.B"), "0");
}

TEST(AttrCatalog, LineAndValueRules) {
  const char* text =
      "appl APP\n"
      "\t\btabl TB\n"                    // leading tabs and backspaces skipped
      " name Ignored.Blank\n"            // a leading blank makes a comment
      "entry\n"
      "name      Obj.One   \r\n"         // blanks before, blanks and CR after
      "colu ONE\n"
      "entr\n"                           // a four-letter keyword alone
      "name Disk Usage.Free Space\n"     // blank in the object part: kept as it stands
      "colu FREE\n"
      "entry\n"
      "name Obj.Two extra\n"             // text after the attribute's blank is lost
      "colu TWO\n"
      "scal x\n"                         // not a number: scale stays 0
      "entry\n"
      "name Obj.Last\n"
      "colu LAST";                       // end of file without a line feed
  Built b(true, {{"TATR", text}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.cat.entries(), 4);
  EXPECT_EQ(tableColumn(b.cat, "Obj.One"), "TB/ONE");
  EXPECT_EQ(tableColumn(b.cat, "Obj.Two"), "TB/TWO");
  EXPECT_EQ(tableColumn(b.cat, "Obj.Last"), "TB/LAST");
  EXPECT_EQ(tableColumn(b.cat, "Ignored.Blank"), "0");
  EXPECT_EQ(tableColumn(b.cat, "Disk Usage.Free Space"), "TB/FREE");
  char appl[ATTR_SHORT_SIZE], tbl[ATTR_SHORT_SIZE];
  ASSERT_EQ(b.cat.getApplTable("Disk Usage", appl, tbl), 1);
  EXPECT_STREQ(appl, "APP");
  char attr[ATTR_NAME_SIZE];
  ASSERT_EQ(b.cat.getAttributeName("TB.FREE", attr, nullptr, nullptr), 1);
  EXPECT_STREQ(attr, "Free Space");
}

TEST(AttrCatalog, ShortLastLineWithoutLineFeedHasAnEmptyValue) {
  // "colu" alone as the last line: its value is empty, not the rest of the line before it.
  Built b(true, {{"TATR", "tabl T\nentry\nname O.A\ncolu A\nentry\nname O.B\ncolu"}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.cat.entries(), 1);
  EXPECT_EQ(tableColumn(b.cat, "O.A"), "T/A");
  EXPECT_EQ(tableColumn(b.cat, "O.B"), "0");
  // "entr" alone starts an entry that is not hidden.
  Built c(false, {{"TATR", "tabl T\nentry HIDDEN\nname O.H\ncolu H\nentr\nname O.A\ncolu A\n"}});
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(tableColumn(c.cat, "O.A"), "T/A");
  EXPECT_EQ(tableColumn(c.cat, "O.H"), "0");
}

TEST(AttrCatalog, TableCarriedIntoNextFileOnlyWhenUnused) {
  // File 1 ends with a table no entry used: the first entry of file 2 gets it.
  Built b(true, {{"AATR", "appl A1\ntabl USED\nentry\nname A.X\ncolu X\nentry\ntabl CARRY\n"},
                 {"BATR", "entry\nname B.Y\ncolu Y\nentry\nname B.Z\ncolu Z\n"},
                 {"CATR", "entry\nname C.W\ncolu W\n"}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(tableColumn(b.cat, "A.X"), "USED/X");
  EXPECT_EQ(tableColumn(b.cat, "B.Y"), "CARRY/Y");
  EXPECT_EQ(tableColumn(b.cat, "B.Z"), "CARRY/Z");
  EXPECT_EQ(tableColumn(b.cat, "C.W"), "/W");  // used in file 2, forgotten at its end
  char appl[ATTR_SHORT_SIZE], tbl[ATTR_SHORT_SIZE];
  ASSERT_EQ(b.cat.getApplTable("C", appl, tbl), 1);
  EXPECT_STREQ(appl, "A1");  // the application lasts across files
}

TEST(AttrCatalog, ObjectNameThatIsPrefixOfAnotherIsFound) {
  // By full name "Disk Usage.A" sorts before "Disk.B"; by object name "Disk" comes first.
  Built b(true, {{"DATR",
                  "appl D\ntabl DU\nname Disk Usage.A\ncolu A\nentry\n"
                  "tabl DK\nname Disk.B\ncolu B\nentry\n"
                  "tabl D2\nname Disk-2.C\ncolu C\nentry\n"
                  "tabl D3\nname Disk#3.C\ncolu C\n"}});
  ASSERT_EQ(b.rc, 0);
  const struct {
    const char* object;
    const char* table;
  } cases[] = {{"Disk", "DK"}, {"disk usage", "DU"}, {"Disk-2", "D2"}, {"DISK#3", "D3"}};
  for (const auto& c : cases) {
    char appl[ATTR_SHORT_SIZE] = "", tbl[ATTR_SHORT_SIZE] = "";
    EXPECT_EQ(b.cat.getApplTable(c.object, appl, tbl), 1) << c.object;
    EXPECT_STREQ(tbl, c.table) << c.object;
    char obj[ATTR_NAME_SIZE] = "";
    EXPECT_EQ(b.cat.getAttributeTableName(c.table, obj, nullptr), 1) << c.table;
  }
}

TEST(AttrCatalog, LongNamesRefusedAndLongKeysNotFound) {
  TraceCapture cap("*=0x80");
  std::string longAttr(65, 'a');
  std::string text = "tabl T\nentry\nname O." + longAttr + "\ncolu L\nentry\nname " +
                     std::string(129, 'n') + "\ncolu M\nentry\nname " + longAttr +
                     "\ncolu N\nentry\nname O.ok\ncolu OK\n";
  Built b(true, {{"LATR", text}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.cat.entries(), 1);
  EXPECT_TRUE(cap.contains("ERROR: The attribute name"));
  EXPECT_TRUE(cap.contains("is greater than 128"));
  std::string key(300, 'x');
  char t[ATTR_SHORT_SIZE] = "-", c[ATTR_SHORT_SIZE] = "-";
  EXPECT_EQ(b.cat.getTableColumn(key.c_str(), t, c), 0);
  EXPECT_EQ(b.cat.getApplTable(key.c_str(), t, c), 0);
  EXPECT_EQ(b.cat.getAttributeName(key.c_str(), t, nullptr, nullptr), 0);
  EXPECT_EQ(b.cat.getAttributeTableName(key.c_str(), t, nullptr), 0);
  EXPECT_EQ(b.cat.getTableColumn(nullptr, t, c), 0);
  EXPECT_STREQ(t, "-");
}

TEST(AttrCatalog, LongestFullNameIsFound) {
  // A 64-character object and a 63-character attribute: the 128-character name fits its field.
  std::string name = std::string(64, 'o') + "." + std::string(63, 'a');
  Built b(true, {{"LATR", "tabl T\nentry\nname " + name + "\ncolu L\n"}});
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.cat.entries(), 1);
  EXPECT_EQ(tableColumn(b.cat, name.c_str()), "T/L");
  EXPECT_EQ(tableColumn(b.cat, (name + "a").c_str()), "0");
}

TEST(AttrCatalog, EqualKeysAnswerInReadingOrder) {
  Built b(true, {{"EATR", "tabl T1\nname O.A\ncolu A\nentry\ntabl T2\nname O.A\ncolu B\n"
                          "entry\ntabl T0\nname .NoObj\ncolu Z\nentry\ntabl T9\n"
                          "name P.Q\ncolu Y\n"}});
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(tableColumn(b.cat, "o.a"), "T1/A");
  // A table whose entry has no object name gives 0.
  char obj[ATTR_NAME_SIZE] = "-";
  EXPECT_EQ(b.cat.getAttributeTableName("T0", obj, nullptr), 0);
  EXPECT_STREQ(obj, "-");
  EXPECT_EQ(b.cat.getAttributeTableName("T0x", obj, nullptr), 0);
}

TEST(AttrCatalog, BuildFailuresLeaveAnEmptyCatalogue) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // names written with one valid entry
    const char* dangling;            // name of a symlink to nothing, or NULL
  } cases[] = {
      {"empty directory", {}, nullptr},
      {"no attribute file", {"orders.hdr", "Atrfile"}, nullptr},
      {"unopenable attribute file", {"GOODATR"}, "XATR"},
  };
  for (const auto& c : cases) {
    TraceCapture cap("*=0x80");
    TempDir dir;
    for (const auto& f : c.files)
      writeTextFile(dir.file(f), "tabl T\nentry\nname O.A\ncolu A\n");
    if (c.dangling != nullptr) {
      ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), dir.file(c.dangling).c_str()), 0);
    }
    AttrCatalog cat(true);
    EXPECT_EQ(cat.build(dir.path().c_str()), 1) << c.what;
    EXPECT_FALSE(cat.built()) << c.what;
    EXPECT_EQ(cat.entries(), 0) << c.what;
    EXPECT_EQ(tableColumn(cat, "O.A"), "0") << c.what;
    EXPECT_EQ(cap.count("Error building the attribute table!"), 1u) << c.what;
    EXPECT_TRUE(cap.contains("Output will have wrong headers!")) << c.what;
    EXPECT_TRUE(cap.contains("Historical warehousing will not operate properly!")) << c.what;
    if (c.dangling != nullptr) {
      EXPECT_TRUE(cap.contains("opening attribute file")) << c.what;
    }
  }
}

TEST(AttrCatalog, BuildReadsDirectoryAndSkipsDotFilesAndNonRegular) {
  TempDir dir;
  writeTextFile(dir.file("KOR.atr"), "tabl K\nentry\nname K.A\ncolu A\n");
  writeTextFile(dir.file(".XATR"), "tabl H\nentry\nname H.A\ncolu A\n");
  ASSERT_EQ(mkdir(dir.file("SUBATR").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("FIFOATR").c_str(), 0600), 0);
  AttrCatalog cat(true);
  ASSERT_EQ(cat.build(dir.path().c_str()), 0);  // no "/" at the end: one is added
  EXPECT_EQ(tableColumn(cat, "K.A"), "K/A");
  EXPECT_EQ(tableColumn(cat, "H.A"), "0");
}

TEST(AttrCatalog, FailedAllocationLeavesCatalogueEmpty) {
  TraceCapture cap("*=0x80");
  TempDir dir;
  writeTextFile(dir.file("AATR"), "tabl T\nentry\nname O.A\ncolu A\nentry\nname O.B\ncolu B\n");
  for (int skip = 0; skip < 6; ++skip) {
    AttrCatalog cat(true);
    rqTestFailMalloc(skip, 1);
    int rc = cat.build(dir.path().c_str());
    rqTestFailMalloc(0, 0);
    EXPECT_EQ(rc, 1) << skip;
    EXPECT_EQ(cat.entries(), 0) << skip;
    EXPECT_EQ(tableColumn(cat, "O.A"), "0") << skip;
  }
  AttrCatalog ok(true);
  EXPECT_EQ(ok.build(dir.path().c_str()), 0);
}

TEST(ScanDirectory, ModesAndCounts) {
  TempDir dir;
  for (const char* n : {"a.hdr", "ORDERS", "kor.atr", ".XATR", "Mixed", "ABCATR"})
    writeTextFile(dir.file(n), "x");
  auto names = [&](int mode) {
    DpList* list = nullptr;
    int n = ZWX_ScanDirectory(dir.path().c_str(), &list, mode);
    std::vector<std::string> v;
    for (DpList* d = list; d != nullptr; d = d->next) v.push_back(d->name);
    ZWX_freeDpList(list);
    EXPECT_EQ(static_cast<size_t>(n), v.size());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(names(0), (std::vector<std::string>{".XATR", "ABCATR", "kor.atr"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"ABCATR", "ORDERS"}));

  TraceCapture cap;
  DpList* list = reinterpret_cast<DpList*>(1);
  EXPECT_EQ(ZWX_ScanDirectory(dir.file("missing").c_str(), &list, 0), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(cap.contains("Could not open the directory:"));
}

// The only test of this binary that builds the process catalogue.
TEST(AttrCatalogProcess, LookupsDuringTheBuildSeeNothingOrTheWholeCatalogue) {
  char t[ATTR_SHORT_SIZE], c[ATTR_SHORT_SIZE];
  EXPECT_EQ(ATTR1_GetTableColumn("Orders.Amount", t, c), 0);  // nothing before the build
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        char tbl[ATTR_SHORT_SIZE] = "", col[ATTR_SHORT_SIZE] = "";
        if (ATTR1_GetTableColumn("Orders.Amount", tbl, col) == 1 &&
            (strcmp(tbl, "ORDTBL") != 0 || strcmp(col, "AMT") != 0))
          ++wrong;
        char obj[ATTR_NAME_SIZE] = "";
        if (ATTR1_GetAttributeTableName("DISKTBL", obj, nullptr) == 1 &&
            strcmp(obj, "DISK") != 0)
          ++wrong;
      }
    });
  const AttrCatalog* cat = installProcessCatalog();
  EXPECT_EQ(ZWX_AttrInitialize(), 0);  // a second call changes nothing
  stop = true;
  for (auto& r : readers) r.join();
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ATTR1_GetTableColumn("orders.amount", t, c), 1);
  EXPECT_EQ(attrCatalog(), cat);
}

}  // namespace
