// The exported attribute lookups, called as a host calls them: through dlopen of the shipped
// library, on attribute files written here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/attr_test_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using InitFn = int (*)();
using TableColumnFn = int (*)(const char*, char*, char*);
using ApplTableFn = int (*)(const char*, char*, char*);
using AttributeNameFn = int (*)(const char*, char*, short*, short*);
using AttributeTableNameFn = int (*)(const char*, char*, char*);

const char* kAffinity = "0123456789012345678901234567890123456789ABCD";  // 44 characters

// The last entry ends the file without a line feed.
std::string productAtr() {
  return std::string(
             "* products\n"
             "appl PRD\n"
             "tabl PRDTBL\n"
             "name Product.Id\n"
             "colu PID\n"
             "prec 8\n"
             "affi ") +
         kAffinity +
         "\n"
         "entry\n"
         "name Product.Price\n"
         "colu PRICE\n"
         "scal 2\n"
         "entry HIDDEN\n"
         "name Product.Internal\n"
         "colu INTERN\n"
         "entry\n"
         "colu PCOPY\n"
         "entry\n"
         "name Product.Stock\n"
         "colu STOCK";
}

const char* kDiskAtr =
    "appl DSK\n"
    "tabl DSKTBL\n"
    "name Disk.Name\n"
    "colu DNAME\n"
    "entry\n"
    "tabl DSKUSE\n"
    "name Disk Usage.Free\n"
    "colu FREE\n";

enum Fn { TC, AT, AN, ATN };

struct Case {
  Fn fn;
  const char* key;
  int found;
  const char* out1;  // table / appl / attribute / object
  const char* out2;  // column / table / - / affinity
  short scale;
  short prec;
};

const Case kCases[] = {
    {TC, "Product.Id", 1, "PRDTBL", "PID", 0, 0},
    {TC, "product.PRICE", 1, "PRDTBL", "PRICE", 0, 0},        // case ignored
    {TC, "Product.Stock", 1, "PRDTBL", "STOCK", 0, 0},        // last entry, no final LF
    {TC, "Product.Internal", 1, "PRDTBL", "PCOPY", 0, 0},     // name carried; hidden left out
    {TC, "Product.Nope", 0, nullptr, nullptr, 0, 0},
    {TC, "Id", 0, nullptr, nullptr, 0, 0},                    // bare name: no such entry
    {TC, "Other.X", 0, nullptr, nullptr, 0, 0},               // file without ATR in its name
    {TC, "", 0, nullptr, nullptr, 0, 0},
    {AN, "PRDTBL.PID", 1, "Id", nullptr, 0, 8},
    {AN, "prdtbl.price", 1, "Price", nullptr, 2, 0},
    {AN, "PRDTBL.PCOPY", 1, "Internal", nullptr, 0, 0},
    {AN, "PRDTBL.INTERN", 0, nullptr, nullptr, 0, 0},         // hidden attribute
    {AN, "PRDTBL.STOCK", 1, "Stock", nullptr, 0, 0},
    {AN, "NOTBL.PID", 0, nullptr, nullptr, 0, 0},
    {AT, "Product", 1, "PRD", "PRDTBL", 0, 0},
    {AT, "Disk", 1, "DSK", "DSKTBL", 0, 0},                   // a prefix of "Disk Usage"
    {AT, "DISK USAGE", 1, "DSK", "DSKUSE", 0, 0},
    {AT, "Disk Usag", 0, nullptr, nullptr, 0, 0},
    {ATN, "PRDTBL", 1, "Product", kAffinity, 0, 0},
    {ATN, "dskuse", 1, "Disk Usage", nullptr, 0, 0},
    {ATN, "NOTBL", 0, nullptr, nullptr, 0, 0},
};

// The library stays loaded, as in a host: its catalogue lives until the process ends.
class AttrExports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lib = std::string(ZWX_BUILD_DIR) + "/libzwx.so";
    handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    init_ = reinterpret_cast<InitFn>(dlsym(handle_, "ZWX_AttrInitialize"));
    tc_ = reinterpret_cast<TableColumnFn>(dlsym(handle_, "ATTR1_GetTableColumn"));
    at_ = reinterpret_cast<ApplTableFn>(dlsym(handle_, "ATTR1_GetApplTable"));
    an_ = reinterpret_cast<AttributeNameFn>(dlsym(handle_, "ATTR1_GetAttributeName"));
    atn_ = reinterpret_cast<AttributeTableNameFn>(dlsym(handle_, "ATTR1_GetAttributeTableName"));
    ASSERT_TRUE(init_ && tc_ && at_ && an_ && atn_);
  }
  void* handle_ = nullptr;
  InitFn init_ = nullptr;
  TableColumnFn tc_ = nullptr;
  ApplTableFn at_ = nullptr;
  AttributeNameFn an_ = nullptr;
  AttributeTableNameFn atn_ = nullptr;
};

TEST_F(AttrExports, LookupsThroughTheSharedLibrary) {
  TempDir dir;
  ASSERT_TRUE(writeTextFile(dir.file("PRDATR"), productAtr()));
  ASSERT_TRUE(writeTextFile(dir.file("DSKATR"), kDiskAtr));
  ASSERT_TRUE(writeTextFile(dir.file("other.txt"), "tabl OT\nname Other.X\ncolu X\n"));

  char a[80], b[80];
  EXPECT_EQ(tc_("Product.Id", a, b), 0);  // nothing before the catalogue is built

  ScopedEnv lib("ATTRLIB", dir.path().c_str());
  ScopedEnv hidden("ZWX_EXPORT_HIDDEN", "no");
  ASSERT_EQ(init_(), 0);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    memset(a, '#', sizeof(a));
    memset(b, '#', sizeof(b));
    short scale = -7, prec = -7;
    int rc = -1;
    switch (c.fn) {
      case TC: rc = tc_(c.key, a, b); break;
      case AT: rc = at_(c.key, a, b); break;
      case AN: rc = an_(c.key, a, &scale, &prec); break;
      case ATN: rc = atn_(c.key, a, c.out2 != nullptr ? b : nullptr); break;
    }
    ASSERT_EQ(rc, c.found);
    if (c.found == 0) {
      // Outputs untouched.
      EXPECT_EQ(a[0], '#');
      EXPECT_EQ(b[0], '#');
      EXPECT_EQ(scale, -7);
      continue;
    }
    EXPECT_STREQ(a, c.out1);
    EXPECT_EQ(a[strlen(c.out1) + 1], '#');  // nothing written past the terminator
    if (c.fn == AN) {
      EXPECT_EQ(scale, c.scale);
      EXPECT_EQ(prec, c.prec);
    } else if (c.fn == ATN) {
      if (c.out2 != nullptr) {
        EXPECT_EQ(std::string(b, 44), c.out2);
        EXPECT_EQ(b[44], '#');  // exactly 44 bytes, no terminator
      }
    } else {
      EXPECT_STREQ(b, c.out2);
    }
  }

  // NULL arguments find nothing and write nothing.
  EXPECT_EQ(tc_(nullptr, a, b), 0);
  EXPECT_EQ(at_(nullptr, a, b), 0);
  EXPECT_EQ(an_(nullptr, a, nullptr, nullptr), 0);
  EXPECT_EQ(atn_(nullptr, a, nullptr), 0);
  std::string longKey(1000, 'K');
  EXPECT_EQ(tc_(longKey.c_str(), a, b), 0);
  EXPECT_EQ(atn_(longKey.c_str(), a, b), 0);
}

}  // namespace
