/*
 * Builds one reply out of several implementation calls. Look lays out the entries and gives each
 * deferred device a slot; Run and GiveUp then settle slots, and the call that settles the last one
 * returns the reply while the others return none. Look must come first, because devices without a
 * slot are ignored. The shared layout is guarded by mu_, which is not held while the
 * implementation runs. Whole uses none of this state.
 */
#include "gateway/master/command/split.h"

#include <unordered_set>
#include <utility>

#include "gateway/master/response/response.h"
#include "gateway/service/multi.h"
#include "proto/command/multi/multi.h"

namespace relvane::gateway::master::command {

namespace {

namespace pb = google::protobuf;
namespace multi = proto::command::multi;

// A view into the command, valid only while the command lives unchanged.
std::span<const std::uint32_t> deviceList(const CommandRequest& cmd) {
  return {cmd.deviceids().data(), static_cast<std::size_t>(cmd.deviceids_size())};
}

}  // namespace

CommandResponse SplitCommand::Whole(const CommandRequest& cmd, const Ended& ended) const {
  multi::EachEnd each(ended);
  return op_->Handle(cmd);
}

std::optional<CommandResponse> SplitCommand::Look(const CommandRequest& cmd,
                                                  std::span<const qnex::err::ErrorResponse> refused,
                                                  std::vector<std::uint32_t>* run) {
  run->clear();
  std::shared_ptr<pb::Message> req;
  auto reply = op_->Unpack(cmd, &req);
  if (reply.has_response()) return reply;
  auto resp = op_->NewResponse();
  grpc::Status st;
  std::vector<std::uint32_t> deferred;
  {
    multi::Deferring deferring;
    st = op_->Call(req, deviceList(cmd), resp.get());
    // Read while the deferring scope is still open.
    deferred = deferring.Devices();
  }
  req.reset();
  auto entries = RowOperation::DeviceErrors(*resp);
  if (deferred.empty()) {
    // Settled without a device to write: what the RPC form answers.
    op_->Pack(st, *resp, entries, &reply);
    return reply;
  }

  std::lock_guard lock(mu_);
  const std::unordered_set<std::uint32_t> wanted(deferred.begin(), deferred.end());
  for (int i = 0; i < entries.size(); ++i) {
    const auto id = entries[i].deviceid();
    // emplace keeps the first index if a device is listed twice. With entries for 4, 9, 6 and
    // devices 4 and 6 deferred, the slots are 4→0 and 6→2, and 9 keeps its entry as final.
    if (wanted.contains(id)) slot_.emplace(id, i);
  }
  // Every fan-out lists each device it was given; should an entry be
  // missing all the same, the device's result goes last.
  for (auto id : deferred) {
    if (slot_.contains(id)) continue;
    entries.Add()->set_deviceid(id);
    slot_.emplace(id, entries.size() - 1);
  }
  open_.assign(static_cast<std::size_t>(entries.size()), false);
  for (const auto& [id, i] : slot_) open_[static_cast<std::size_t>(i)] = true;
  succeeded_.assign(static_cast<std::size_t>(entries.size()), false);
  // Taken from the whole command rather than the deferred devices, so the final status also covers
  // those the look has already answered.
  requested_ = service::DeviceIDs(cmd.deviceids()).size();
  // Counts slots, not `deferred`, so a device deferred twice is awaited once.
  left_ = slot_.size();
  RowOperation::ClearDeviceErrors(resp.get());
  resp_ = std::move(resp);
  entries_ = std::move(entries);
  // Refused devices are settled before `run` is filled, which closes their slots and keeps them
  // out of it.
  for (const auto& entry : refused) settle(entry.deviceid(), &entry);
  for (auto id : deferred) {
    if (open_[static_cast<std::size_t>(slot_.at(id))]) run->push_back(id);
  }
  // Every deferred device was refused, so no later call would produce the answer.
  if (left_ == 0) return answer(cmd);
  return std::nullopt;
}

std::optional<CommandResponse> SplitCommand::Run(const CommandRequest& cmd, std::span<const std::uint32_t> devices,
                                                 const Ended& ended) {
  // Each run unpacks a request of its own, because Call overwrites the device list in it.
  std::shared_ptr<pb::Message> req;
  const auto head = op_->Unpack(cmd, &req);
  auto resp = op_->NewResponse();
  grpc::Status st;
  if (head.has_response()) {
    // It was unpacked for the look; the same bytes unpack again.
    st = grpc::Status(grpc::StatusCode::INTERNAL, "the request cannot be unpacked");
  } else {
    multi::EachEnd each(ended);
    st = op_->Call(req, devices, resp.get());
  }
  req.reset();
  const auto entries = RowOperation::DeviceErrors(*resp);
  resp.reset();
  std::unordered_map<std::uint32_t, const qnex::err::ErrorResponse*> byDevice;
  // The pointers lead into `entries`, which must stay unchanged until the settling below is done.
  for (const auto& e : entries) byDevice.emplace(e.deviceid(), &e);

  std::lock_guard lock(mu_);
  for (auto id : devices) {
    if (auto it = byDevice.find(id); it != byDevice.end()) {
      settle(id, it->second);
    } else if (!st.ok() && entries.empty()) {
      // A failure of the call itself, without entries: each device's.
      qnex::err::ErrorResponse e;
      e.set_deviceid(id);
      e.set_code(static_cast<std::int32_t>(st.error_code()));
      e.set_msg(st.error_message());
      settle(id, &e);
    } else {
      // No entry of its own means success, even when the call failed for others: with devices 4
      // and 6 and an entry only for 6, device 4 succeeded.
      settle(id, nullptr);
    }
  }
  // resp_ is null once the answer is made, which prevents a second one.
  if (left_ == 0 && resp_) return answer(cmd);
  return std::nullopt;
}

std::optional<CommandResponse> SplitCommand::GiveUp(
    const CommandRequest& cmd, std::span<const std::uint32_t> devices,
    const std::function<qnex::err::ErrorResponse(std::uint32_t)>& entry) {
  std::lock_guard lock(mu_);
  if (!resp_) return std::nullopt;
  for (auto id : devices) {
    // Called with mu_ held, so `entry` must not call back into this command.
    const auto e = entry(id);
    settle(id, &e);
  }
  if (left_ == 0) return answer(cmd);
  return std::nullopt;
}

void SplitCommand::settle(std::uint32_t device, const qnex::err::ErrorResponse* entry) {
  auto it = slot_.find(device);
  if (it == slot_.end()) return;
  const auto i = static_cast<std::size_t>(it->second);
  // The first result wins; a repeated one neither replaces it nor lowers left_ again.
  if (!open_[i]) return;
  open_[i] = false;
  if (entry != nullptr) {
    entries_[it->second] = *entry;
  } else {
    succeeded_[i] = true;
  }
  --left_;
}

CommandResponse SplitCommand::answer(const CommandRequest& cmd) {
  google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse> kept;
  kept.Reserve(entries_.size());
  for (int i = 0; i < entries_.size(); ++i) {
    // Dropping successes keeps the order of the rest: entries 4, 9, 6 with 4 succeeded leave 9, 6.
    if (!succeeded_[static_cast<std::size_t>(i)]) *kept.Add() = std::move(entries_[i]);
  }
  const auto st = service::MakeMultiError(requested_, kept);
  // The head is made anew from the command, as the one from the look was not kept.
  auto reply = ReplyHead(cmd);
  op_->Pack(st, *resp_, kept, &reply);
  // From here on a late Run or GiveUp finds no response and no slots, and returns none.
  resp_.reset();
  entries_.Clear();
  slot_.clear();
  return reply;
}

}  // namespace relvane::gateway::master::command
