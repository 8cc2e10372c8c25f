// Test helpers for the shared proxy connection, resolution and callbacks: the simulator and
// the location broker as child processes, exporters set up the way the export entry point
// does, and remote calls bracketed by the connection's use count as the export conversation
// makes them.
#ifndef ZWX_TESTS_SUPPORT_LINK_PEERS_H
#define ZWX_TESTS_SUPPORT_LINK_PEERS_H

#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_db_exporter_client.h"
#include "tests/support/trace_capture.h"
#include "tools/whsim/whsim_client.h"

namespace linktest {

constexpr char kProxyIf[] = "865fc14a0000.02.0a.09.fe.31.00.00.00";

inline std::string buildDir() {
  const char* b = getenv("ZWX_BUILD_DIR");
  return b != nullptr && *b ? b : ZWX_BUILD_DIR;
}
inline std::string whsimBinary() { return buildDir() + "/tools/whsim/zwx_whsim"; }
inline std::string lbrokerBinary() { return buildDir() + "/tools/lbroker/zwx_lbroker"; }

// The simulator with its database in a directory of its own.
class Sim {
 public:
  bool start(std::vector<std::string> extra = {}, std::string* why = nullptr) {
    std::vector<std::string> args = {"--db", dir_.file("whsim.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string w;
    bool ok = proc_.Start(whsimBinary(), args, &w);
    if (why != nullptr) *why = w;
    return ok;
  }
  int stop() { return proc_.Stop(); }
  const std::string& ip() const { return proc_.ipAddress(); }
  const std::string& pipe() const { return proc_.pipeAddress(); }
  whsim::WhsimProcess& proc() { return proc_; }

 private:
  TempDir dir_;
  whsim::WhsimProcess proc_;
};

// The location broker with the given entries (interface UUID, annotation, address).
class Broker {
 public:
  explicit Broker() : proc_("LBROKER READY ") {}
  void add(const std::string& annotation, const std::string& address,
           const std::string& ifUuid = kProxyIf) {
    args_.push_back("--entry");
    args_.push_back(ifUuid + "," + annotation + "," + address);
  }
  bool start(std::string* why = nullptr) {
    std::vector<std::string> args = {"--listen", "ip:127.0.0.1[0]"};
    args.insert(args.end(), args_.begin(), args_.end());
    std::string w;
    bool ok = proc_.Start(lbrokerBinary(), args, &w);
    if (why != nullptr) *why = w;
    return ok;
  }
  int stop() { return proc_.Stop(); }
  const std::string& ip() const { return proc_.ipAddress(); }

 private:
  std::vector<std::string> args_;
  whsim::WhsimProcess proc_;
};

// An exporter as ZWX_ExportHistory sets it up (its parameters owned alongside).
struct Exporter {
  RQExporterParameters* parms = nullptr;
  RQDBExporterClient* client = nullptr;

  Exporter(const char* route, const char* notify, const char* lbHost = nullptr,
           const char* msvr = nullptr, uint32_t optionFlags = 0) {
    initClientRouteConnection();
    parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
    parms->optionFlags = optionFlags;
    client = RQCNEW(RQDBExporterClient, "RQDBExporterClient", parms);
    client->specifyTarget(const_cast<char*>("DSN1"), const_cast<char*>("USER1"), nullptr,
                          nullptr, const_cast<char*>("APPL1"), const_cast<char*>("TABLE1"));
    specifyStatus = client->specifyRouteParameters(
        const_cast<char*>(route), const_cast<char*>(notify), const_cast<char*>(lbHost),
        const_cast<char*>(msvr), const_cast<char*>("NODE1"));
  }
  ~Exporter() {
    delete client;
    delete parms;
  }
  // Takes the shared connection as the first create request of an export does.
  RQX_Status connect() {
    return ClientRouteConnection::GetPrefRouteAddr(client, &client->bindingHandle,
                                                   &client->notifyAddr, &client->routeAddr,
                                                   &client->connectionId, parms);
  }
  // One call to the proxy on the exporter's connection, bracketed as the call frame does:
  // use, call, retire on a transport failure, drop. Returns the call's function result, or
  // the refusal of UseConnection (as a negative status).
  long call() {
    RQX_Status u = ClientRouteConnection::UseConnection(client->connectionId);
    if (u != RQX_Success) return -static_cast<long>(u);
    uint32_t r = callUnbracketed();
    if (r != 0) ClientRouteConnection::InvalidatePrefRouteAddr(client->connectionId);
    ClientRouteConnection::DropConnection(client->connectionId);
    return static_cast<long>(r);
  }
  uint32_t callUnbracketed() {
    uint16_t level = 0;
    uint32_t w1 = 0, w2 = 0, w3 = 0, status = 0;
    RPCVarChar* text = nullptr;
    client->buildRPCVarChar(nullptr, 0, &text);
    handle_t h = client->bindingHandle;
    uint32_t r = zwxRpcFrame(
        [&]() { return ZWX_QueryServerInfo(h, &level, &w1, &w2, &w3, text, &status); });
    RQFree(text);
    return r;
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  RQX_Status specifyStatus = RQX_Success;
};

// Polls every pollMs until pred() holds or timeoutMs pass.
template <class Pred>
bool waitUntil(Pred pred, int timeoutMs = 10000, int pollMs = 5) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// Retires the process's shared connection, so that the next export connects anew.
inline void retireSharedConnection(int id) {
  if (id == 0) return;
  if (ClientRouteConnection::UseConnection(id) == RQX_Success) {
    ClientRouteConnection::InvalidatePrefRouteAddr(id);
    ClientRouteConnection::DropConnection(id);
  }
}

// The entries of an address list, as their names, in list order.
inline std::vector<std::string> names(RQRPCAddressList* l) {
  std::vector<std::string> out;
  if (l == nullptr) return out;
  RQRPCAddress* cursor = nullptr;
  socket_addr_t* addr = nullptr;
  uint32_t len = 0, family = 0;
  char* name = nullptr;
  while (out.size() <= l->count &&
         l->GetNextSocket(&cursor, &addr, &len, &family, &name) == RQX_Success)
    out.push_back(name != nullptr ? name : "");
  return out;
}

// A loopback port on which nothing listens (bound and closed again): SOCK_DGRAM or
// SOCK_STREAM.
inline int deadPort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace linktest

#endif
