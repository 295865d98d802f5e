#include "proto/command/event/data/event.h"

#include "util/conv/text.h"

namespace relvane::proto::command::event::data {

namespace {

// A view record read from the start of the entity field; the bytes behind it
// are not looked at.
template <typename View>
View ViewOf(const VL2Event& e) {
  static_assert(util::record::FixedSize<View>() <= sizeof(e.EntityID));
  return util::record::Load<View>(e.EntityID.data());
}

// The number a door, lift or zone event (or a numeric user) puts first in the
// entity field.
struct EntityWord {
  static constexpr std::size_t kSize = 4;
  std::uint32_t Value = 0;
  static constexpr auto Fields() { return util::record::FieldList{util::record::Field("Value", &EntityWord::Value)}; }
  bool operator==(const EntityWord&) const = default;
};

std::uint32_t FirstWord(const VL2Event& e) { return ViewOf<EntityWord>(e).Value; }

}  // namespace

std::uint32_t GetUID(const VL2Event& e) {
  if (IsDoorEvent(e.Code) || IsLiftEvent(e.Code) || IsZoneEvent(e.Code)) return FirstWord(e);
  // Text that is a user identifier has no number.
  if (util::conv::IsValidUTF8(util::conv::ByteSpan(e.EntityID))) return 0;
  return FirstWord(e);
}

Bytes GetCardData(const VL2Event& e) {
  const auto split = SplitCode(e.Code);
  if (split.Main != 0x1100 || split.Sub != 2) return {};
  return Bytes(e.EntityID.begin(), e.EntityID.end());
}

std::optional<VL2EventInputInfo> GetInputInfo(const VL2Event& e) {
  switch (SplitCode(e.Code).Main) {
    case 0x3F00:
    case 0x4600:
    case 0x4700:
      return ViewOf<VL2EventInputInfo>(e);
    default:
      return std::nullopt;
  }
}

std::optional<VL2EventAlarmZoneInfo> GetAlarmZoneInfo(const VL2Event& e) {
  switch (SplitCode(e.Code).Main) {
    case 0x9300:
    case 0x9800:
      return ViewOf<VL2EventAlarmZoneInfo>(e);
    default:
      return std::nullopt;
  }
}

std::optional<VL2EventInterlockZoneInfo> GetInterlockZoneInfo(const VL2Event& e) {
  if (SplitCode(e.Code).Main != 0xA000) return std::nullopt;
  return ViewOf<VL2EventInterlockZoneInfo>(e);
}

}  // namespace relvane::proto::command::event::data
