// One request run through its server stub, and the reply PDU built from what it left.
#include <string.h>

#include "exc1.h"
#include "ncs_handle.h"
#include "ncs_net.h"
#include "ncs_server.h"

namespace hostfw {
namespace ncs {

namespace {

// The header of the answer to req: same object, interface, activity, sequence and operation.
PduHeader answerHeader(const PduHeader& req, uint8_t ptype, uint32_t drep, uint32_t bodyLen) {
  PduHeader h;
  h.ptype = ptype;
  h.drep = drep;
  h.object = req.object;
  h.ifId = req.ifId;
  h.activity = req.activity;
  h.serverBoot = server().bootTime;
  h.ifVers = req.ifVers;
  h.seq = req.seq;
  h.opnum = req.opnum;
  h.bodyLen = uint16_t(bodyLen);
  return h;
}

}  // namespace

void buildStatusPdu(const PduHeader& req, uint8_t ptype, uint32_t status, ReplyPdu* out) {
  PduHeader h = answerHeader(req, ptype, RPC_LOCAL_DREP, 4);
  uint8_t* p = out->resizeSmall(kHdrLen + 4);
  encodeHeader(h, p);
  putU32(p + kHdrLen, status, RPC_LOCAL_DREP);
  if (ptype == kPduReject)
    counters().rejects++;
  else
    counters().faults++;
}

namespace {

// The stub runs in an exception frame of the host framework: a fault it raises becomes the
// status of a fault PDU.
struct StubCall {
  rpc_server_stub_t stub;
  handle_t h;
  const uint8_t* body;
  uint32_t len;
  uint8_t* area;
  uint32_t drep;
  uint8_t** reply;
  uint32_t* replyLen;
  int* mustFree;
  uint32_t* st;
};

// Unpacks the argument block, since EXC1_Thread passes its callback a single pointer.
void runStub(void* arg) {
  StubCall* c = static_cast<StubCall*>(arg);
  c->stub(c->h, c->body, c->len, c->area, RPC_REPLY_AREA_LEN, c->drep, c->reply, c->replyLen,
          c->mustFree, c->st);
}

}  // namespace

uint32_t refusal(const PduHeader& req, Registration* reg) {
  // No authentication is spoken here: serving such a call unauthenticated would pass it
  // off as what its caller did not ask for.
  if (req.authProto != 0) return RPC_S_UNSUPPORTED_AUTHN_LEVEL;
  if (!server().registry.Find(req.ifId, req.ifVers, reg)) return RPC_S_UNKNOWN_IF;
  if (req.opnum >= reg->opcnt || reg->sepv == nullptr || reg->sepv[req.opnum] == nullptr)
    return RPC_S_OP_RNG_ERROR;
  return RPC_S_OK;
}

void dispatch(const PduHeader& req, const Registration& reg, const uint8_t* body,
              uint16_t family, const sockaddr_in& peer, uint32_t maxReplyBody, ReplyPdu* out) {
  HandleImpl call;
  call.serverCall = true;
  call.object = req.object;
  fromSockaddr(family, peer, &call.addr, &call.addrLen);
  call.family = family;
  call.drep = RPC_LOCAL_DREP;
  call.mepv = reg.mepv;
  HandleBox box;
  box.pub.hdr_len = uint16_t(kHdrLen);
  box.impl = &call;

  alignas(8) uint8_t area[RPC_REPLY_AREA_LEN];
  uint8_t* reply = area;
  uint32_t replyLen = 0;
  int mustFree = 0;
  uint32_t st = RPC_S_OK;
  StubCall sc{reg.sepv[req.opnum], reinterpret_cast<handle_t>(&box), body, req.bodyLen, area,
              req.drep, &reply, &replyLen, &mustFree, &st};
  HandleBox* outer = setServerCallBox(&box);
  uint32_t fault = EXC1_Thread(EXC1_FRAME_RPC, runStub, &sc);
  setServerCallBox(outer);
  if (fault != 0) st = fault;
  counters().callsRun++;
  if (st == RPC_S_OK) {
    if (reply == nullptr && replyLen > 0) st = RPC_S_SERVER_FAULT;
    else if (reply == area && replyLen > RPC_REPLY_AREA_LEN) st = RPC_S_SERVER_FAULT;
    else if (replyLen > maxReplyBody) st = RPC_S_PKT_TOO_BIG;
  }
  if (st != RPC_S_OK) {
    if (mustFree && reply != nullptr && reply != area) rpc__free_pkt(reply);
    buildStatusPdu(req, kPduFault, st, out);
    return;
  }
  PduHeader h = answerHeader(req, kPduResponse, call.drep, replyLen);
  if (mustFree && reply != area && reply != nullptr) {
    encodeHeader(h, out->adopt(reply, replyLen));
  } else {
    uint8_t* p = out->resizeSmall(kHdrLen + replyLen);
    encodeHeader(h, p);
    if (replyLen > 0) memcpy(p + kHdrLen, reply, replyLen);
  }
}

}  // namespace ncs
}  // namespace hostfw
