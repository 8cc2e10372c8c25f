/*
 * Wraps the RPC runtime: it fills in the two interface descriptions at start-up, sends a request
 * body and copies out the reply, and converts between address text and binding handles. Failures
 * come back as a status or an empty string, not as exceptions.
 */
#include "rpc_call.h"

#include <cstring>

namespace whsim {

namespace {

rpc_if_spec_t MakeSpec(uint32_t timeHigh, uint16_t opcnt, uint16_t ipPort) {
  rpc_if_spec_t s{};
  s.vers = 100;
  s.port[SOCKET_FAMILY_IP] = ipPort;
  s.opcnt = opcnt;
  s.id.time_high = timeHigh;
  s.id.family = 0x02;
  const uint8_t host[7] = {0x0a, 0x09, 0xfe, 0x31, 0x00, 0x00, 0x00};
  std::memcpy(s.id.host, host, sizeof host);
  return s;
}

}  // namespace

const rpc_if_spec_t kServerIfSpec = MakeSpec(0x865fc14a, 6, 34543);
const rpc_if_spec_t kCallbackIfSpec = MakeSpec(0x865fc6b3, 1, 0);

CallOutcome CallRpc(handle_t h, const rpc_if_spec_t* ifspec, uint32_t op,
                    const std::vector<uint8_t>& body) {
  CallOutcome out;
  // Room for the packet header comes first and the body follows it. The length passed to the
  // runtime counts the body alone.
  std::vector<uint8_t> packet(RPC_PKT_HDR_LEN + body.size());
  if (!body.empty()) std::memcpy(packet.data() + RPC_PKT_HDR_LEN, body.data(), body.size());
  uint8_t area[RPC_REPLY_AREA_LEN];
  uint8_t* reply = nullptr;
  uint32_t replyLen = 0;
  int mustFree = 0;
  rpc__sar(h, ifspec, op, packet.data(), static_cast<uint32_t>(body.size()), area, sizeof area,
           &reply, &replyLen, &out.replyDrep, &mustFree, &out.st);
  // The reply is copied while its memory is still valid, before the packet is freed and before the
  // local area goes out of scope.
  if (out.st == 0 && reply != nullptr) out.reply.assign(reply, reply + replyLen);
  if (mustFree && reply != nullptr) rpc__free_pkt(reply);
  return out;
}

handle_t BindText(const std::string& text, uint32_t* st) {
  std::string t = text.substr(0, text.find(';'));
  socket_addr_t addr{};
  uint32_t addrLen = sizeof addr;
  socket__from_name(0, t.c_str(), static_cast<uint32_t>(t.size()), 0, &addr, &addrLen, st);
  if (*st != 0) return nullptr;
  return rpc__bind(nullptr, &addr, addrLen, st);
}

std::string HandleAddressText(handle_t h) {
  socket_addr_t addr{};
  uint32_t addrLen = sizeof addr;
  uint32_t st = 0;
  rpc__inq_binding(h, &addr, &addrLen, &st);
  if (st != 0) return std::string();
  char name[128];
  uint32_t nameLen = sizeof name;
  uint32_t port = 0;
  socket__to_numeric_name(&addr, addrLen, name, &nameLen, &port, &st);
  if (st != 0) return std::string();
  return std::string(name, nameLen) + "[" + std::to_string(port) + "]";
}

}  // namespace whsim
