// 32 KB calls over the runtime's ip family on loopback, beside raw UDP request/reply of the
// same sizes. The two run in turn, five times each, so that a change of load on the machine
// meets both alike; prints the median calls per second of both, the median of the ratios of
// each pair of runs, and a verdict line against the goal (the runtime at least 0.8 of raw
// UDP for 32 KB calls).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ncs_rpc.h"

namespace {

constexpr uint32_t kRequest = 32768;

// Answers with as many bytes as the first u32 of the request asks for (at most 32 KB).
void sinkStub(handle_t, const uint8_t* req, uint32_t len, uint8_t* area, uint32_t max, uint32_t,
              uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st) {
  uint32_t want = 8;
  if (len >= 4) memcpy(&want, req, 4);
  if (want > kRequest) want = kRequest;
  uint8_t* out = area;
  if (want > max) {
    out = rpc__alloc_pkt(want);
    *mustFree = 1;
  }
  memset(out, 0, want);
  *reply = out;
  *replyLen = want;
  *st = 0;
}
const rpc_server_stub_t kStubs[1] = {sinkStub};

rpc_if_spec_t benchIf() {
  rpc_if_spec_t s{};
  s.vers = 1;
  s.opcnt = 1;
  uint32_t st;
  uuid__decode("62656e630000.02.0a.09.fe.31.00.00.01", &s.id, &st);
  return s;
}

constexpr double kGoal = 0.8;
constexpr int kRepetitions = 5;

// Calls per second of each run, by "rpc/8" and run number: a benchmark may first be invoked
// to find its iteration count, and the last invocation of a run is the timed one.
std::map<std::string, std::map<int64_t, double>> gRates;

void record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::time_point start) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = secs > 0 ? double(state.iterations()) / secs : 0;
  state.counters["calls/s"] = rate;
  gRates[name + "/" + std::to_string(state.range(0))][state.range(1)] = rate;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_RpcCall(benchmark::State& state) {
  const uint32_t replySize = uint32_t(state.range(0));
  rpc_if_spec_t ifs = benchIf();
  uint32_t st = 0;
  rpc__register_mgr(nullptr, &ifs, kStubs, nullptr, &st);
  char bound[128];
  if (hostfw_rpc_listen("ip:127.0.0.1[0]", bound, sizeof bound) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::string addr(bound);
  addr.pop_back();
  socket_addr_t a;
  uint32_t alen = sizeof a;
  socket__from_name(0, addr.c_str(), uint32_t(addr.size()), 0, &a, &alen, &st);
  handle_t h = rpc__bind(nullptr, &a, alen, &st);
  std::vector<uint8_t> pkt(RPC_PKT_HDR_LEN + kRequest, 0x11);
  memcpy(pkt.data() + RPC_PKT_HDR_LEN, &replySize, 4);
  uint8_t area[RPC_REPLY_AREA_LEN];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint8_t* r = nullptr;
    uint32_t rlen = 0, drep = 0;
    int mustFree = 0;
    rpc__sar(h, &ifs, 0, pkt.data(), kRequest, area, sizeof area, &r, &rlen, &drep, &mustFree,
             &st);
    if (st != 0 || rlen != replySize) {
      state.SkipWithError("call failed");
      break;
    }
    if (mustFree) rpc__free_pkt(r);
  }
  record(state, "rpc", start);
  rpc__free_handle(h, &st);
  hostfw_rpc_stop();
  rpc__unregister_if(&ifs, &st);
}

void BM_RawUdp(benchmark::State& state) {
  const uint32_t replySize = uint32_t(state.range(0));
  int srv = socket(AF_INET, SOCK_DGRAM, 0);
  int cli = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 1 << 20;
  for (int fd : {srv, cli}) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(srv, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t sl = sizeof sin;
  getsockname(srv, reinterpret_cast<sockaddr*>(&sin), &sl);
  connect(cli, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<uint8_t> buf(70000), reply(replySize, 0);
    while (!stop.load()) {
      pollfd p{srv, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(srv, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) sendto(srv, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<uint8_t> req(kRequest, 0x11), in(70000);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    send(cli, req.data(), req.size(), 0);
    ssize_t n = recv(cli, in.data(), in.size(), 0);
    if (n != ssize_t(replySize)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  record(state, "raw", start);
  stop = true;
  server.join();
  close(cli);
  close(srv);
}



}  // namespace

int main(int argc, char** argv) {
  for (int run = 1; run <= kRepetitions; ++run) {
    for (int size : {8, 32768}) {
      benchmark::RegisterBenchmark("BM_RpcCall", BM_RpcCall)
          ->Args({size, run})
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_RawUdp", BM_RawUdp)
          ->Args({size, run})
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  bool met = true, measured = false;
  for (const char* size : {"8", "32768"}) {
    auto rpc = gRates.find(std::string("rpc/") + size);
    auto raw = gRates.find(std::string("raw/") + size);
    if (rpc == gRates.end() || raw == gRates.end()) continue;
    std::vector<double> rpcRates, rawRates, ratios;
    for (const auto& run : rpc->second) {
      auto other = raw->second.find(run.first);
      if (other == raw->second.end() || other->second <= 0) continue;
      rpcRates.push_back(run.second);
      rawRates.push_back(other->second);
      ratios.push_back(run.second / other->second);  // a pair run one after the other
    }
    if (ratios.empty()) continue;
    const double ratio = median(ratios);
    printf("32 KB request, %s-byte reply: median of %zu runs: rpc %.0f calls/s, raw UDP %.0f "
           "calls/s, median ratio %.2f\n",
           size, ratios.size(), median(rpcRates), median(rawRates), ratio);
    measured = true;
    if (ratio < kGoal) met = false;
  }
  if (measured)
    printf("VERDICT: %s (goal: rpc at least %.2f of raw UDP for 32 KB calls)\n",
           met ? "met" : "NOT MET", kGoal);
  benchmark::Shutdown();
  return 0;
}
