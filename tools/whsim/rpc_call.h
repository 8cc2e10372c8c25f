// The two interfaces of the export conversation as the runtime sees them, and one call
// made through the runtime with the body copied in and the reply copied out.
#ifndef WHSIM_RPC_CALL_H
#define WHSIM_RPC_CALL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ncs_rpc.h"

namespace whsim {

// ZWX_EXPORT_SERVER_v100: UUID 865fc14a0000.02.0a.09.fe.31.00.00.00, version 100, 6
// operations, well-known port 34543 for family ip.
extern const rpc_if_spec_t kServerIfSpec;
// ZWX_EXPORT_CALLBACK_v100: UUID 865fc6b30000.02.0a.09.fe.31.00.00.00, version 100, 1
// operation, no well-known port.
extern const rpc_if_spec_t kCallbackIfSpec;

struct CallOutcome {
  uint32_t st = 0;  // runtime status: 0, a fault's status, or a transport failure
  std::vector<uint8_t> reply;
  uint32_t replyDrep = 0;
};

// Makes the call on h; the reply is released before return.
CallOutcome CallRpc(handle_t h, const rpc_if_spec_t* ifspec, uint32_t op,
                    const std::vector<uint8_t>& body);

// Binds a handle to address text "family:host[port]" (up to the first ';'). NULL with *st
// set when the text does not resolve or bind.
handle_t BindText(const std::string& text, uint32_t* st);

// "ip:127.0.0.1[5000]" for the caller of a server stub (or any handle); "" when unknown.
std::string HandleAddressText(handle_t h);

}  // namespace whsim

#endif
