/*
 * Turns a record's raw byte area into a typed member through the matching union, leaving the
 * caller an empty optional when the code has none.
 */
#include "proto/command/config/data/trigger_action.h"

#include "util/log/log.h"

namespace relvane::proto::command::config::data {

std::optional<TriggerMember> VL2Trigger::GetTrigger() const {
  auto m = TriggerUnion::Get(Type, TriggerData);
  // The cast logs the code as a number, not a character.
  if (!m) util::log::WithField("type", static_cast<unsigned>(Type)).Error("Unsupported trigger type");
  return m;
}

std::optional<ActionMember> VL2Action::GetAction() const {
  auto m = ActionUnion::Get(Type, ActionData);
  if (!m) util::log::WithField("type", static_cast<unsigned>(Type)).Error("Unsupported action type");
  return m;
}

}  // namespace relvane::proto::command::config::data
