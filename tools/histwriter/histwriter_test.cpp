#include "histwriter.h"

#include <gtest/gtest.h>

using namespace histwriter;

TEST(HistWriterSmoke, CleanRowsAllDelivered) {
    TableSpec t = hostTable("ZT1", "ZAPP", "Obj", {{"NAME", "char", 16, "Name"}});
    RowGen g;
    g.count = 5;
    std::string data;
    Manifest m = buildHistory(t, generateRows(t, g), {}, &data);
    EXPECT_EQ(m.delivered.size(), 5u);
}
