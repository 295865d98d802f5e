// The payload of a configuration reply: the main header, then blocks of
// {mask, size} and record bytes, as the framework splits it, and every
// configuration kind read from the blocks as the kinds table says (one
// record, or two told apart by their masks, with their presence rules).
//
// Input: the reply's payload.

#include <algorithm>

#include <fmt/format.h>

#include "proto/command/config/common/common.h"
#include "proto/command/config/common/framing.h"
#include "proto/command/config/config.h"
#include "proto/command/config/kind_handler.h"
#include "proto/command/config/kinds.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace config = proto::command::config;
namespace data = proto::command::config::data;
using config::common::ConfigData;
using util::conv::Bytes;

template <typename Rec>
void CheckRecord(const config::Kind& kind, const ConfigData& d) {
  static const Bytes kNone;
  const Bytes& block = d.Blocks.empty() ? kNone : d.Blocks.front();
  Rec rec;
  auto st = config::detail::DecodeBlock(kind, block, rec);
  FUZZ_CHECK(st.has_value() == (block.size() >= Rec::kSize), "a record read from too few or refused from enough");
  if (!st) return;
  auto again = config::detail::Pack(rec);
  FUZZ_CHECK(again.size() == Rec::kSize, "encoded record of another size");
  FUZZ_CHECK(std::equal(again.begin(), again.end(), block.begin()), "record does not round-trip");
  // What a set to another device would send.
  auto out = config::RecordKind<Rec>(kind, config::common::GetCommonHandler()).MakeData(rec, 0x01020304);
  FUZZ_CHECK(out.Headers.size() == 1 && out.Blocks.front().size() == out.Headers.front().Size,
             "a set block of another size than its header");
}

template <typename A, typename B>
config::ConfigPair<A, B> CheckPair(const config::Kind& kind, const ConfigData& d) {
  config::PairKind<A, B> pair(kind, config::common::GetCommonHandler());
  auto r = pair.Parse(d);
  if (!r) return {};
  auto out = pair.MakeData(r->First ? &*r->First : nullptr, r->Second ? &*r->Second : nullptr);
  for (std::size_t i = 0; i < out.Headers.size(); ++i) {
    FUZZ_CHECK(out.Blocks[i].size() == out.Headers[i].Size, "a set block of another size than its header");
  }
  return *r;
}

void CheckFraming(const ConfigData& d) {
  FUZZ_CHECK(d.Headers.size() == d.Blocks.size() && !d.Headers.empty(), "headers and blocks do not pair up");
  bool whole = true;
  for (std::size_t i = 0; i < d.Headers.size(); ++i) {
    FUZZ_CHECK(d.Headers[i].Size != 0, "a block of size 0 was kept");
    FUZZ_CHECK(d.Blocks[i].size() <= d.Headers[i].Size, "a block longer than announced");
    whole = whole && d.Blocks[i].size() == d.Headers[i].Size;
  }
  std::uint32_t mask = 0;
  auto payload = config::common::MakeSetConfigPayload(d, mask);
  // A cut block cannot be sent back as it is.
  FUZZ_CHECK(payload.has_value() == whole, "a cut block was accepted for a set, or a whole one refused");
  if (!payload) return;
  auto again = config::common::ParseConfigPayload(*payload);
  FUZZ_CHECK(again.has_value(), "a set payload cannot be read back");
  FUZZ_CHECK(again->Headers == d.Headers && again->Blocks == d.Blocks, "set payload does not round-trip");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto parsed = config::common::ParseConfigPayload(util::conv::ByteSpan(bytes, size));
  if (!parsed) return 0;
  const ConfigData& d = *parsed;
  CheckFraming(d);

  namespace k = config::kinds;
#define RELVANE_CHECK_ONE(G, S, M, R, K, F, ...) CheckRecord<R>(k::K, d);
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_CHECK_ONE)
#undef RELVANE_CHECK_ONE
  CheckRecord<data::VL2FactoryConfig>(k::kFactory, d);
  CheckRecord<data::VL2WiegandDeviceConfig>(k::kWiegandDevice, d);

  CheckPair<data::VL2CardConfig, data::VL2CardConfigEx>(k::kCard, d);
  CheckPair<data::VL2IPConfig, data::VL2IPConfigExt>(k::kIP, d);
  CheckPair<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>(k::kThermal, d);
  CheckPair<data::VL2WiegandConfig, data::VL2WiegandMultiConfig>(k::kWiegand, d);
  auto rs485 = CheckPair<data::VL2RS485Config, data::VL2RS485ConfigEx>(k::kRS485, d);
  // The channel and slave counts are the device's word: what is walked stays
  // within the record's slots.
  auto walk = [](const auto& rec) {
    const auto channels = util::record::Used(rec.Channels, rec.NumOfChannels);
    FUZZ_CHECK(channels.size() <= rec.Channels.size(), "more channels than slots");
    for (const auto& ch : channels) (void)util::record::Used(ch.SlaveDevices, ch.NumOfDevice);
  };
  if (rs485.First) walk(*rs485.First);
  if (rs485.Second) walk(*rs485.Second);

  // The trigger-action record: its unions and its item count.
  data::VL2TriggerActionConfig actions;
  if (config::detail::DecodeBlock(k::kAction, d.Blocks.front(), actions)) {
    for (const auto& item : actions.Items) {
      (void)item.Trigger.GetTrigger();
      (void)item.Action.GetAction();
    }
    config::RecordTraits<data::VL2TriggerActionConfig>::Prepare(actions, 7);
    FUZZ_CHECK(actions.NumItems <= data::VL2TriggerActionConfig::kMaxItems, "more items than slots");
  }
  data::VL2WLANConfig wlan;
  if (config::detail::DecodeBlock(k::kWLAN, d.Blocks.front(), wlan)) (void)fmt::format("{} {:+}", wlan, wlan);
  return 0;
}
