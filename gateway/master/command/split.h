#pragma once

// A master's command for several devices, run in parts and answered as the
// RPC form answers the whole request.
//
// When every part has room at once, the command runs as one call of the
// implementation with its whole list, exactly as the RPC form. Otherwise it
// first looks at the whole request without writing to any device: the
// implementation runs with its fan-outs deferred (multi::Deferring), which
// checks the request, looks its devices up and lays out the answer with a
// placeholder for every device it would write. A request-level answer
// (a refused value, "No device found", no device to write) is then the
// command's answer, once, and nothing is sent. Otherwise the deferred
// devices run in parts: each run is one call of the implementation with the
// list cut to its devices, and each device's entry (or none, for a success)
// takes its placeholder's place. The answer, sent once every part has its
// result, has the RPC form's code, texts and entries in the RPC form's
// order; its status is made again from the entries ("%d successes, %d
// failures" over the whole request, or none).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>

#include "gateway/master/command/route.h"

namespace relvane::gateway::master::command {

class SplitCommand {
 public:
  // Told of each device's end as soon as its part has its result.
  using Ended = std::function<void(std::uint32_t deviceID)>;

  explicit SplitCommand(std::shared_ptr<const RowOperation> op) : op_(std::move(op)) {}

  // Every part at once: the RPC form's call.
  CommandResponse Whole(const CommandRequest& cmd, const Ended& ended) const;

  // The look at the whole request. `refused` are the entries of the parts
  // refused at once (one per device). The answer when the look settles the
  // command; otherwise none, and `run` gets the parts still to run (those
  // the look left out, such as devices not connected, are settled by it).
  std::optional<CommandResponse> Look(const CommandRequest& cmd, std::span<const qnex::err::ErrorResponse> refused,
                                      std::vector<std::uint32_t>* run);

  // Runs these parts as one call; the answer once every part has its result.
  std::optional<CommandResponse> Run(const CommandRequest& cmd, std::span<const std::uint32_t> devices,
                                     const Ended& ended);

  // These parts will not run: each gets entry(device) as its result. The
  // answer once every part has its result.
  std::optional<CommandResponse> GiveUp(const CommandRequest& cmd, std::span<const std::uint32_t> devices,
                                        const std::function<qnex::err::ErrorResponse(std::uint32_t)>& entry);

 private:
  // Under mu_: the part's result, `entry` or none for a success.
  void settle(std::uint32_t device, const qnex::err::ErrorResponse* entry);
  // Under mu_, once nothing is left: the answer.
  CommandResponse answer(const CommandRequest& cmd);

  const std::shared_ptr<const RowOperation> op_;
  std::mutex mu_;
  // The look's response without its entries, and the entries of the whole
  // request: a placeholder at the place of each device still to run.
  std::unique_ptr<google::protobuf::Message> resp_;
  google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse> entries_;
  // Device → index of its placeholder among the entries.
  std::unordered_map<std::uint32_t, int> slot_;
  // Placeholders whose part has no result yet, and those whose part
  // succeeded (no entry), by index.
  std::vector<bool> open_;
  std::vector<bool> succeeded_;
  std::size_t requested_ = 0;
  std::size_t left_ = 0;
};

}  // namespace relvane::gateway::master::command
