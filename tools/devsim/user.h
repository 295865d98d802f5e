#pragma once

// The user database of a simulated device: users by id (the bytes of the id
// field, compared exactly), each kept as the sections (bit and body bytes)
// of the frame it was enrolled with. Kept in
// the device's state (`state.Slot<UserStore>()`).
//
//   auto users = dev.State().Slot<devsim::UserStore>();
//   users->Put(frameBytes);                       // one user frame
//   auto pin = users->Section("alice", 0x10);     // a section's body

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/command/user/data/user.h"
#include "tools/devsim/wire.h"
#include "util/err/error.h"

namespace relvane::tools::devsim {

struct HandlerTable;

class UserStore {
 public:
  using Sections = std::map<std::uint32_t, Bytes>;  // section bit -> body

  // Stores one user frame (main header and sections); its user replaces any
  // user of that id. Fails when the frame does not decode.
  util::err::Status Put(ByteSpan frame);
  std::vector<std::string> IDs() const;  // in id order
  std::optional<Sections> Get(const std::string& id) const;
  std::optional<Bytes> Section(const std::string& id, std::uint32_t mask) const;
  // The user as the shared decoder reads the stored frame.
  std::optional<proto::command::user::data::VL2UserInfo> Decode(const std::string& id) const;
  std::size_t Size() const;
  void Clear();

  // What the handlers do, under the store's lock. An enrolment or update of
  // an existing user keeps the sections its keep flags name; the header's
  // counts always follow the sections stored.
  enum class Mode { kEnroll, kOverwrite, kUpdate };
  // Result code of the whole request: a payload that does not hold `count`
  // decodable frames changes nothing.
  std::uint16_t Store(std::uint32_t count, ByteSpan payload, Mode mode);
  // Frames of the named users (every user for none) with the sections of
  // the mask; the header goes with every frame.
  Bytes Frames(const std::vector<std::string>& ids, std::uint32_t mask) const;
  Bytes List() const;
  std::size_t Delete(const std::vector<std::string>& ids);
  proto::command::user::data::VL2UserStatistic Statistic() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Sections> users_;
};

// The sections of the user frames of a payload (an enrolment as the device
// received it, or frames it sends), one list of {bit, body size} per user in
// the order written; for tests that check what went over the link.
using FrameSections = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::vector<FrameSections> SectionsOf(ByteSpan payload);

// Result code of enrolling, without overwrite, an id the device holds.
inline constexpr std::uint16_t kCodeUserExists = 0x130;
// Result code of updating an id the device does not hold.
inline constexpr std::uint16_t kCodeUserNotFound = 0x131;

// List, get, enrol, update, delete and the statistic.
void InstallUser(HandlerTable& table);

}  // namespace relvane::tools::devsim
