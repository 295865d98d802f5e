#pragma once

// Tables of fixed-size records a device stores by id (access groups and
// levels, doors, lifts, schedules...), with the commands the gateway uses on
// them:
//   add     Param1 records back to back; a record whose id is stored replaces it
//   get     every record, in id order
//   delete  Param1 ids as uint32; Code 1 with TotalNo 0 deletes every record
// A request whose payload does not match its count is refused with
// kCodeInvalidParam and changes nothing. Records are parsed and built with
// the gateway's own record descriptions.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/devsim/device.h"
#include "tools/devsim/handlers.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {

// One table, kept in a state slot: state.Slot<Table<VL2Door>>().
template <util::record::Record R>
class Table {
 public:
  std::vector<R> Records() const {
    std::lock_guard lk(mu_);
    std::vector<R> out;
    for (const auto& [id, r] : records_) out.push_back(r);
    return out;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return records_.size();
  }
  void Put(std::uint32_t id, const R& r) {
    std::lock_guard lk(mu_);
    records_[id] = r;
  }
  std::optional<R> Find(std::uint32_t id) const {
    std::lock_guard lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // Changes a stored record in place; false when there is none.
  template <typename F>
  bool Update(std::uint32_t id, F&& change) {
    std::lock_guard lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    change(it->second);
    return true;
  }
  void Erase(std::uint32_t id) {
    std::lock_guard lk(mu_);
    records_.erase(id);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, R> records_;
};

// The ids of a delete request (Param1 of them), or none when the payload
// does not hold exactly that many.
std::optional<std::vector<std::uint32_t>> RequestIds(const Request& req);
// The delete-every-record form.
bool IsDeleteAll(const Request& req);

// Installs the add, get and delete commands of one table; idOf gives a
// record's id.
template <util::record::Record R>
void InstallTable(HandlerTable& t, std::uint16_t add, std::uint16_t get, std::uint16_t del,
                  std::uint32_t (*idOf)(const R&)) {
  t.handlers[add] = [idOf](const Request& req, DeviceState& st) {
    constexpr std::size_t size = util::record::FixedSize<R>();
    if (req.payload.size() != std::size_t{req.header.Param1} * size) return Reply::Error(kCodeInvalidParam);
    util::conv::ByteReader r(req.payload);
    auto records = util::record::DecodeItems<R>(r, req.header.Param1);
    if (!records) return Reply::Error(kCodeInvalidParam);
    auto table = st.Slot<Table<R>>();
    for (const auto& rec : *records) table->Put(idOf(rec), rec);
    return Reply{};
  };
  t.handlers[get] = [](const Request&, DeviceState& st) {
    auto records = st.Slot<Table<R>>()->Records();
    util::conv::ByteWriter w(records.size() * util::record::FixedSize<R>());
    util::record::EncodeItems<R>(w, records);
    return Reply::WithPayload(w.Take());
  };
  t.handlers[del] = [](const Request& req, DeviceState& st) {
    auto table = st.Slot<Table<R>>();
    if (IsDeleteAll(req)) {
      table->Clear();
      return Reply{};
    }
    auto ids = RequestIds(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    for (auto id : *ids) table->Erase(id);
    return Reply{};
  };
}

}  // namespace relvane::tools::devsim
