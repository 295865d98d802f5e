#pragma once

// The shared conformance check of a service's single/Multi RPC pairs against
// the real gateway: every pair answers a missing device, an empty or
// all-missing list and a mix of missing, failing and working devices the same
// way ("Not found", "No device found", "%d successes, %d failures" with the
// MultiErrorResponse detail). One row per pair:
//
//   CheckPairs({Pair("Reboot", cmd::VL2_CMD_REBOOT_DEVICE, *stub, &Stub::Reboot, &Stub::RebootMulti),
//               Pair("ResetConfig", cmd::VL2_CMD_RESET_CONFIG_EX, *stub, &Stub::ResetConfig,
//                    &Stub::ResetConfigMulti, [](auto& req) { req.set_withdb(true); })},
//              {.ok = *dev1, .failing = *dev2});

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/packet/cmd/cmd.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane::test {

// One single/Multi pair of a service, bound to a client stub.
struct DevicePair {
  std::string name;
  // The command every device receives for the call and whose failure fails
  // it (the first command of a sequence).
  proto::packet::cmd::Command command;
  std::function<grpc::Status(std::uint32_t deviceID)> single;
  std::function<grpc::Status(const std::vector<std::uint32_t>& deviceIDs)> multi;
};

struct NoFields {
  void operator()(auto&) const {}
};

// The row of a pair from its two stub methods; `fill` sets the request
// fields other than the device ids, on both requests.
template <typename Stub, typename Req, typename Resp, typename MultiReq, typename MultiResp, typename Fill = NoFields>
DevicePair Pair(std::string name, proto::packet::cmd::Command command, Stub& stub,
                grpc::Status (Stub::*single)(grpc::ClientContext*, const Req&, Resp*),
                grpc::Status (Stub::*multi)(grpc::ClientContext*, const MultiReq&, MultiResp*), Fill fill = {}) {
  return DevicePair{
      std::move(name), command,
      [&stub, single, fill](std::uint32_t id) {
        Req req;
        fill(req);
        req.set_deviceid(id);
        Resp resp;
        auto ctx = Ctx();
        return (stub.*single)(ctx.get(), req, &resp);
      },
      [&stub, multi, fill](const std::vector<std::uint32_t>& ids) {
        MultiReq req;
        fill(req);
        for (auto id : ids) req.add_deviceids(id);
        MultiResp resp;
        auto ctx = Ctx();
        return (stub.*multi)(ctx.get(), req, &resp);
      }};
}

struct PairDevices {
  tools::devsim::Device& ok;       // answers every command
  tools::devsim::Device& failing;  // answers the pair's command with an error code during the check
  // The NotFound text of a single call for a device without connection.
  std::string notFound = "Cannot get connection";
};

// Runs every row against the two connected devices.
void CheckPairs(const std::vector<DevicePair>& pairs, const PairDevices& devices);

}  // namespace relvane::test
