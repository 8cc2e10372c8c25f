/*
 * Checks the base64 code against fixed tables, against an encoder run as a separate process, and
 * by round trips. The helpers encodeOf and decodeOf wrap a call, expect success, copy the result
 * into a string and free the array, so most tests compare plain strings. Failure cases call the
 * class directly, because there the reset of the output arguments is what matters.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/rq_storage.h"
#include "tests/support/trace_capture.h"

namespace {

// Takes the length from the call, since the encoded array has no terminator to search for.
std::string encodeOf(const std::string& in) {
  Base64 b;
  void* out = nullptr;
  long len = -1;
  EXPECT_EQ(b.encode(in.data(), static_cast<long>(in.size()), &out, &len), RQX_Success);
  std::string s(static_cast<const char*>(out), static_cast<size_t>(len));
  RQFree(out);
  return s;
}

// The length is kept as reported, NUL included, so it is one more than the size of bytes.
struct Decoded {
  std::string bytes;
  long length;
  std::string printed;
};

Decoded decodeOf(const std::string& in) {
  Base64 b;
  void* out = nullptr;
  long len = -1;
  // Capturing starts just before the call and ends just after it, so printed holds the messages of
  // this one decode.
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.decode(in.data(), static_cast<long>(in.size()), &out, &len), RQX_Success);
  Decoded d;
  d.printed = testing::internal::GetCapturedStdout();
  d.length = len;
  const char* p = static_cast<const char*>(out);
  EXPECT_EQ(p[len - 1], '\0');  // terminated, and the NUL is counted
  d.bytes.assign(p, static_cast<size_t>(len - 1));
  RQFree(out);
  return d;
}

// Output of an independent encoder (Python's base64.encodebytes, else coreutils base64 -w 76)
// for the bytes in a file.
std::string referenceEncoding(const std::string& path) {
  std::string cmd;
  // Both commands break lines after 76 characters and end nonempty output with a line feed, as
  // encode does.
  if (access("/usr/bin/python3", X_OK) == 0)
    cmd = "/usr/bin/python3 -c 'import base64,sys; "
          "sys.stdout.buffer.write(base64.encodebytes(open(sys.argv[1],\"rb\").read()))' '" +
          path + "'";
  else
    cmd = "base64 -w 76 < '" + path + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // A failed command gives a text that no base64 output can equal, so the comparison fails visibly
  // instead of passing by accident.
  if (pclose(f) != 0) return "<reference encoder failed>";
  return out;
}

TEST(Base64, ByteIdenticalToAnIndependentEncoder) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The fixed seed makes each run use the same data.
  std::mt19937 rng(20261226);
  // The sizes cover the three remainders modulo 3 and both sides of a full line: 57 bytes fill one
  // line of 76 characters, 114 fill two.
  std::vector<size_t> sizes = {0, 1, 2, 3, 4, 56, 57, 58, 75, 76, 114, 115, 4096, 5000};
  for (size_t n : sizes) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
    std::string path = dir.file("in" + std::to_string(n));
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
    // Closing flushes the data to disk before the other process opens the file.
    fclose(f);
    std::string ref = referenceEncoding(path);
    std::string ours = encodeOf(data);
    EXPECT_EQ(ours, ref) << n << " bytes";
    EXPECT_EQ(static_cast<long>(ours.size()), base64EncodedSize(static_cast<long>(n)));
    EXPECT_EQ(decodeOf(ours).bytes, data) << n << " bytes round trip";
  }
}

// Covers each padding length, zero bytes, and bytes above 127, which would index wrongly if they
// were read as signed.
TEST(Base64, EncodeTable) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foobar", "Zm9vYmFy\n"},
      {std::string("\0\0\0", 3), "AAAA\n"},
      {"\xff\xfe", "//4=\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeOf(c.in), c.out) << c.in;
}

TEST(Base64, LineFeedsAfterEvery76Characters) {
  struct {
    size_t in;
    size_t out;
  } cases[] = {{57, 77}, {58, 82}, {114, 154}, {115, 159}};
  for (const auto& c : cases) {
    std::string s = encodeOf(std::string(c.in, 'x'));
    ASSERT_EQ(s.size(), c.out) << c.in;
    for (size_t i = 0; i < s.size(); ++i) {
      // A full line takes 77 places with its feed. For 115 bytes the feeds sit at indexes 76, 153
      // and 158, the last one through the second condition.
      bool lineEnd = (i + 1) % 77 == 0 || i + 1 == s.size();
      EXPECT_EQ(s[i] == '\n', lineEnd) << c.in << " at " << i;
    }
  }
}

// The length column counts the NUL, so inputs that decode to nothing expect 1.
TEST(Base64, DecodeTable) {
  struct {
    std::string in;
    std::string bytes;
    long length;
    std::string printed;
  } cases[] = {
      {"Zm9v", "foo", 4, ""},
      {"Zm 9v", "foo", 4, ""},
      {"Zm9v\nYmFy\n", "foobar", 7, ""},
      {"Zg==", "f", 2, ""},
      {"Zm8=", "fo", 3, ""},
      {"Zg", "f", 2, "Premature end of base64 data\n"},
      {"Zm8", "fo", 3, "Premature end of base64 data\n"},
      {"Z", "", 1, "Premature end of base64 data\n"},
      {"=abc", "", 1, "Premature padding of base64 data\n"},
      {"Zm9v=abc", "foo", 4, "Premature padding of base64 data\n"},
      // Decoding stops at the first padding, also when more data follows.
      {"Zg==Zm9v", "f", 2, ""},
      {"", "", 1, ""},
      {"!!**", "", 1, ""},
  };
  for (const auto& c : cases) {
    Decoded d = decodeOf(c.in);
    EXPECT_EQ(d.bytes, c.bytes) << c.in;
    EXPECT_EQ(d.length, c.length) << c.in;
    EXPECT_EQ(d.printed, c.printed) << c.in;
  }
}

TEST(Base64, BadArgumentsAndExhaustedStorage) {
  Base64 b;
  // The outputs start with values other than null and zero, so the checks show that the failing
  // call overwrote them.
  void* out = reinterpret_cast<void*>(1);
  long len = 7;
  EXPECT_EQ(b.encode("abc", -1, &out, &len), RQX_InvalidParameter);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(b.decode(nullptr, 4, &out, &len), RQX_InvalidParameter);

  rqTestFailMalloc(0, 1);
  EXPECT_EQ(b.encode("abc", 3, &out, &len), RQX_NoMemory);
  EXPECT_EQ(out, nullptr);
  // Set again before the second call, which has to fail in its own allocation.
  rqTestFailMalloc(0, 1);
  EXPECT_EQ(b.decode("Zm9v", 4, &out, &len), RQX_NoMemory);
  EXPECT_EQ(len, 0);
  // Ends the forced failures, since the next call must be able to allocate.
  rqTestFailMalloc(0, 0);

  // An empty input still gives an owned (empty) array.
  EXPECT_EQ(b.encode(nullptr, 0, &out, &len), RQX_Success);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(len, 0);
  RQFree(out);
}

TEST(Base64, IndexTableMarksPaddingAndOtherBytes) {
  for (int i = 0; i < 64; ++i) EXPECT_EQ(index_64[static_cast<unsigned char>(basis_64[i])], i);
  EXPECT_EQ(index_64[static_cast<unsigned char>('=')], 254);
  int others = 0;
  for (int i = 0; i < 256; ++i) others += index_64[i] == 255;
  // The 65 bytes left out are the 64 alphabet characters and '='.
  EXPECT_EQ(others, 256 - 65);
}

}  // namespace
