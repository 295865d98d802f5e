#pragma once

// Device settings commands: the operator list (add, read, delete by user id
// or all). The configuration records, the clock and resource uploads are
// answered by the built-in maintenance and configuration handlers.

#include <mutex>
#include <vector>

#include "proto/command/config/data/settings.h"
#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

using proto::command::config::data::VL2Operator;

// The device's operators, in the order they were first added.
class OperatorList {
 public:
  std::vector<VL2Operator> Entries() const;
  void Set(std::vector<VL2Operator> entries);
  // Replaces the entry of the same user id, or appends.
  void Add(const VL2Operator& op);
  // Removes the entry whose 32-byte id matches.
  void Remove(const util::record::FixedText<VL2Operator::kUserIDSize>& id);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<VL2Operator> entries_;
};

void InstallSettings(HandlerTable& table);

}  // namespace relvane::tools::devsim
