/*
 * Keeps a simulated device's operators and answers the commands that add, read and delete them.
 * Each handler fetches the OperatorList from the device's state; adding and deleting by id first
 * check the payload size against Param1. The list locks its mutex once per method, so a request
 * with several entries is several locked steps.
 */
#include "tools/devsim/settings.h"

#include <algorithm>

#include "proto/command/operator/operator.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {

namespace op = proto::command::operator_;
using UserID = util::record::FixedText<VL2Operator::kUserIDSize>;

std::vector<VL2Operator> OperatorList::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void OperatorList::Set(std::vector<VL2Operator> entries) {
  std::lock_guard lk(mu_);
  entries_ = std::move(entries);
}

void OperatorList::Add(const VL2Operator& o) {
  std::lock_guard lk(mu_);
  // An operator already known is replaced where it stands and keeps its place; if a request names
  // one user twice, the later entry wins.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const VL2Operator& e) { return e.UserID == o.UserID; });
  if (it != entries_.end())
    *it = o;
  else
    entries_.push_back(o);
}

void OperatorList::Remove(const UserID& id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const VL2Operator& e) { return e.UserID == id; });
}

void OperatorList::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

namespace {

// The device checks that the payload holds exactly the entries Param1 counts.
bool Holds(const Request& req, std::size_t entrySize) {
  // Param1 is widened before the multiplication, so it does not wrap at 32 bits. Two 32-byte ids
  // need exactly 64 bytes; a count of 0 needs an empty payload.
  return req.payload.size() == static_cast<std::size_t>(req.header.Param1) * entrySize;
}

}  // namespace

void InstallSettings(HandlerTable& t) {
  auto& h = t.handlers;
  h[op::kAddOperators] = [](const Request& req, DeviceState& st) {
    if (!Holds(req, VL2Operator::kSize)) return Reply::Error(kCodeInvalidParam);
    util::conv::ByteReader r(req.payload);
    auto entries = util::record::DecodeItems<VL2Operator>(r, req.header.Param1);
    if (!entries) return Reply::Error(kCodeInvalidParam);
    auto list = st.Slot<OperatorList>();
    for (const auto& e : *entries) list->Add(e);
    return Reply{};
  };
  h[op::kGetOperators] = [](const Request&, DeviceState& st) {
    util::conv::ByteWriter w;
    const auto entries = st.Slot<OperatorList>()->Entries();
    util::record::EncodeItems<VL2Operator>(w, entries);
    return Reply::WithPayload(w.Take());
  };
  h[op::kDeleteOperators] = [](const Request& req, DeviceState& st) {
    auto list = st.Slot<OperatorList>();
    // Code 1 clears the whole list, and neither Param1 nor the payload is looked at.
    if (req.header.Code == 1) {
      list->Clear();
      return Reply{};
    }
    if (!Holds(req, VL2Operator::kUserIDSize)) return Reply::Error(kCodeInvalidParam);
    for (std::size_t i = 0; i < req.header.Param1; ++i) {
      UserID id;
      // The second id, i = 1, starts at byte 32. The size check above keeps each copy inside the
      // payload.
      std::copy_n(req.payload.begin() + static_cast<std::ptrdiff_t>(i * id.size()), id.size(), id.begin());
      list->Remove(id);
    }
    return Reply{};
  };
}

}  // namespace relvane::tools::devsim
