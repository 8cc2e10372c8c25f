// The PDUs of a few calls, written into a pcap file, decode as DCE/RPC in tshark.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "ncs_rpc.h"

namespace {

// The ports are in network order too, as pcapFile copies their bytes into the UDP header
// unswapped.
struct Datagram {
  uint32_t srcIp, dstIp;  // network order
  uint16_t srcPort, dstPort;
  std::vector<uint8_t> data;
};

std::mutex gMu;
std::vector<Datagram> gCaptured;

void tap(void*, uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort,
         const uint8_t* data, uint32_t len) {
  // Requests are sent from the test's thread and responses from listener threads, so the list
  // needs the lock.
  std::lock_guard<std::mutex> g(gMu);
  // The bytes are copied, so the capture doesn't depend on the runtime's buffer after the tap
  // returns.
  gCaptured.push_back(Datagram{srcIp, dstIp, srcPort, dstPort, {data, data + len}});
}

void put16be(std::vector<uint8_t>* o, uint16_t v) {
  o->push_back(uint8_t(v >> 8));
  o->push_back(uint8_t(v));
}
void put32le(std::vector<uint8_t>* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o->push_back(uint8_t(v >> (8 * i)));
}

// pcap with LINKTYPE_RAW (101): each record an IPv4 header, a UDP header, the datagram.
std::vector<uint8_t> pcapFile(const std::vector<Datagram>& ds) {
  std::vector<uint8_t> f;
  // Written low byte first, the magic number tells readers that the file's own fields are
  // little-endian and its timestamps count microseconds.
  put32le(&f, 0xa1b2c3d4u);
  f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);  // version 2.4
  put32le(&f, 0);       // thiszone
  put32le(&f, 0);       // sigfigs
  put32le(&f, 262144);  // snaplen
  put32le(&f, 101);     // LINKTYPE_RAW
  uint32_t t = 1000;
  uint16_t id = 1;
  for (const Datagram& d : ds) {
    std::vector<uint8_t> ip;
    // IPv4 header, UDP header and datagram: a request with a 64-byte body is 80 + 64 = 144 bytes,
    // so total is 172.
    const uint16_t total = uint16_t(20 + 8 + d.data.size());
    ip.push_back(0x45), ip.push_back(0);
    put16be(&ip, total);
    put16be(&ip, id++);
    put16be(&ip, 0x4000);  // don't fragment
    ip.push_back(64), ip.push_back(17);
    put16be(&ip, 0);  // checksum, filled below
    // The addresses are already in network order in memory; passing them through a byte-swapping
    // writer would reverse them.
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&d.srcIp);
    const uint8_t* dd = reinterpret_cast<const uint8_t*>(&d.dstIp);
    ip.insert(ip.end(), s, s + 4);
    ip.insert(ip.end(), dd, dd + 4);
    // The IPv4 checksum is the complement of the ones' complement sum of the ten header words,
    // taken while its own field is zero. Carries are folded back in: 0x1A2B4 becomes 0xA2B5, and
    // the field gets 0x5D4A.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    const uint8_t* sp = reinterpret_cast<const uint8_t*>(&d.srcPort);  // network order
    const uint8_t* dp = reinterpret_cast<const uint8_t*>(&d.dstPort);
    // The UDP header goes into the same vector; the checksum loop above stopped at byte 20 and
    // doesn't cover it.
    ip.insert(ip.end(), sp, sp + 2);
    ip.insert(ip.end(), dp, dp + 2);
    put16be(&ip, uint16_t(8 + d.data.size()));
    put16be(&ip, 0);  // no UDP checksum
    ip.insert(ip.end(), d.data.begin(), d.data.end());
    // Record header: seconds, microseconds, captured length, original length. The lengths are
    // equal because nothing is cut off, and t spaces the records one second apart.
    put32le(&f, t++);
    put32le(&f, 0);
    put32le(&f, uint32_t(ip.size()));
    put32le(&f, uint32_t(ip.size()));
    f.insert(f.end(), ip.begin(), ip.end());
  }
  return f;
}

// Returns the request body unchanged with status 0. A body larger than the offered area goes into
// a runtime packet, which mustFree hands over to the runtime to release.
void echo(handle_t, const uint8_t* req, uint32_t len, uint8_t* area, uint32_t max, uint32_t,
          uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st) {
  uint8_t* out = area;
  if (len > max) {
    out = rpc__alloc_pkt(len);
    *mustFree = 1;
  }
  memcpy(out, req, len);
  *reply = out;
  *replyLen = len;
  *st = 0;
}

// One entry per operation: the length has to match the opcnt of 6 that the test registers.
const rpc_server_stub_t kStubs[6] = {echo, echo, echo, echo, echo, echo};

// Returns stdout and stderr together, so tshark's own error text shows up in failure messages.
// When the pipe can't be opened the result is empty, and the test's searches for expected text
// then fail.
std::string runTshark(const std::string& args) {
  std::string out;
  FILE* p = popen(("tshark " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Searching resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(PcapTest, CallsDecodeAsDceRpcInTshark) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";

  rpc_if_spec_t ifs{};
  ifs.vers = 100;
  ifs.opcnt = 6;
  // Starting from a non-zero status makes the assertion fail if the decoder doesn't write one.
  uint32_t st = 1;
  uuid__decode("865fc14a0000.02.0a.09.fe.31.00.00.00", &ifs.id, &st);
  ASSERT_EQ(st, 0u);
  rpc__register_mgr(nullptr, &ifs, kStubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  char bound[128];
  // Port 0 picks any free port; bound receives the address with the real one, which the client
  // then binds to.
  ASSERT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0]", bound, sizeof bound), 0);
  std::string addr(bound);
  addr.pop_back();  // the ';'

  {
    std::lock_guard<std::mutex> g(gMu);
    gCaptured.clear();
  }
  hostfw_rpc_test_tap(tap, nullptr);
  socket_addr_t a;
  uint32_t alen = sizeof a;
  socket__from_name(0, addr.c_str(), uint32_t(addr.size()), 0, &a, &alen, &st);
  handle_t h = rpc__bind(nullptr, &a, alen, &st);
  ASSERT_EQ(st, 0u);
  hostfw_rpc_set_timeouts(h, 10000, 20000);  // no resend may sneak into the capture
  // Three different operations, out of numeric order, let the dissected opnums be told apart.
  for (uint32_t op : {3u, 5u, 1u}) {
    // The first 80 bytes are room for the header that rpc__sar writes; only the 64 behind them are
    // the body, hence the length passed below.
    std::vector<uint8_t> pkt(80 + 64, uint8_t(op));
    // Larger than the 64-byte echo, so the reply lands here and there is no packet to free.
    uint8_t area[1024];
    uint8_t* r = nullptr;
    uint32_t rlen = 0, drep = 0;
    int mustFree = 0;
    rpc__sar(h, &ifs, op, pkt.data(), 64, area, sizeof area, &r, &rlen, &drep, &mustFree, &st);
    ASSERT_EQ(st, 0u);
  }
  // The tap goes first, so that nothing sent during teardown is captured. Stopping the listener
  // then joins its threads before the interface is unregistered.
  hostfw_rpc_test_tap(nullptr, nullptr);
  rpc__free_handle(h, &st);
  hostfw_rpc_stop();
  rpc__unregister_if(&ifs, &st);

  std::vector<Datagram> captured;
  {
    std::lock_guard<std::mutex> g(gMu);
    captured = gCaptured;
  }
  ASSERT_EQ(captured.size(), 6u);  // three requests, three responses

  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/ncs_pcap_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/calls.pcap";
  std::vector<uint8_t> bytes = pcapFile(captured);
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  // Closing flushes the buffered bytes, which tshark needs to find in the file.
  fclose(f);

  // The datagram DCE/RPC dissector is heuristic; WireGuard's heuristic would claim requests
  // whose flags1 is 0, so it is turned off.
  std::string out = runTshark("-r " + file + " --disable-heuristic wg -V");
  // The directory must be empty before rmdir. The output is already in memory, so a failed
  // expectation below leaves no files behind.
  unlink(file.c_str());
  rmdir(dir);

  EXPECT_NE(out.find("DCE/RPC"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "Packet type: Request (0)"), 3u) << out;
  EXPECT_EQ(occurrences(out, "Packet type: Response (2)"), 3u) << out;
  // The NCS text regrouped as a DCE UUID: family 02 and the seven host bytes form the last two
  // groups. Both requests and responses carry it, hence at least six.
  EXPECT_GE(occurrences(out, "865fc14a-0000-0000-020a-09fe31000000"), 6u) << out;
  EXPECT_GE(occurrences(out, "Interface Ver: 100"), 3u) << out;
  for (const char* op : {"Opnum: 3", "Opnum: 5", "Opnum: 1"})
    EXPECT_NE(out.find(op), std::string::npos) << op << "\n" << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}

}  // namespace
