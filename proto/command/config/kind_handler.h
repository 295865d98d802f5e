#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proto/command/config/common/common.h"
#include "proto/command/config/data/records.h"
#include "proto/command/config/kinds.h"
#include "util/log/log.h"
#include "util/record/record.h"

// The generic reader and writer of configuration kinds. Everything a kind
// needs is in its row of the kinds table; RecordTraits adds the few things a
// record does on its way out (the trigger-action ids) or in the debug log.
namespace relvane::proto::command::config {

using common::ConfigData;
using common::ConnMap;
using common::ConnPtr;

// Per-record hooks; the defaults do nothing.
template <typename Rec>
struct RecordTraits {
  // Adjusts a copy of the record for the device it goes to.
  static void Prepare(Rec&, std::uint32_t) {}
  // Debug lines after a read and before a single-device write.
  static void LogGet(const ConnPtr&, const Rec&) {}
  static void LogSet(const ConnPtr&, const Rec&, const packet::PayloadHeader&) {}
};

// Trigger actions: ids of 0 in the used items become the target device's.
template <>
struct RecordTraits<data::VL2TriggerActionConfig> {
  static void Prepare(data::VL2TriggerActionConfig& rec, std::uint32_t deviceID);
  static void LogGet(const ConnPtr&, const data::VL2TriggerActionConfig&) {}
  static void LogSet(const ConnPtr&, const data::VL2TriggerActionConfig&, const packet::PayloadHeader&) {}
};

template <>
struct RecordTraits<data::VL2DSTConfig> {
  static void Prepare(data::VL2DSTConfig&, std::uint32_t) {}
  static void LogGet(const ConnPtr& conn, const data::VL2DSTConfig& rec);
  static void LogSet(const ConnPtr& conn, const data::VL2DSTConfig& rec, const packet::PayloadHeader& hdr);
};

template <>
struct RecordTraits<data::VL2WLANConfig> {
  static void Prepare(data::VL2WLANConfig&, std::uint32_t) {}
  static void LogGet(const ConnPtr& conn, const data::VL2WLANConfig& rec);
  static void LogSet(const ConnPtr& conn, const data::VL2WLANConfig& rec, const packet::PayloadHeader& hdr);
};

// Whether a record is adjusted for each device it goes to (its Prepare
// reads the device's id): a write to many devices then builds each device's
// blocks, else one set of blocks that every device's request shares.
template <typename Rec>
inline constexpr bool kPreparedPerDevice = false;
template <>
inline constexpr bool kPreparedPerDevice<data::VL2TriggerActionConfig> = true;

namespace detail {

// A record's wire bytes.
template <typename Rec>
util::conv::Bytes Pack(const Rec& rec) {
  return util::record::Encode(rec);
}

inline void AddBlock(ConfigData& data, std::uint32_t mask, std::uint32_t size, util::conv::Bytes bytes) {
  data.Headers.push_back({mask, size});
  data.Blocks.push_back(std::move(bytes));
}

// Reads a block into a record, with the kind's decode message on failure.
template <typename Rec>
util::err::Status DecodeBlock(const Kind& kind, const util::conv::Bytes& block, Rec& rec) {
  util::conv::ByteReader r(block);
  if (auto st = util::record::DecodeFrom(r, rec); !st) return util::err::Fail(std::string(kind.parseMsg), st.error());
  return {};
}

}  // namespace detail

using DeviceErrors = std::vector<err::DeviceError>;

namespace detail {

// What the handler of every kind does on the device: read and write blocks
// in the kind's mask space, on one device or on many.
class KindLink {
 public:
  KindLink(const Kind& kind, common::CommonHandler& common) : kind_(kind), common_(&common) {}

  const Kind& GetKind() const { return kind_; }

 protected:
  // The blocks of the mask; a failed read is wrapped in the kind's text and
  // logged on the connection's entry.
  util::err::Result<ConfigData> Read(const ConnPtr& conn, std::uint32_t deviceID, std::uint32_t mask) const {
    auto data = Extended() ? common_->GetConfigEx(conn, deviceID, mask) : common_->GetConfig(conn, deviceID, mask);
    if (!data) {
      auto e = util::err::Wrap(std::string(kind_.getMsg), data.error());
      common::ConnLog(conn).Failure(e);
      return std::unexpected(e);
    }
    return data;
  }
  util::err::Status Write(const ConnPtr& conn, std::uint32_t deviceID, const ConfigData& data) const {
    return Extended() ? common_->SetConfigEx(conn, deviceID, data) : common_->SetConfig(conn, deviceID, data);
  }
  // The blocks make(deviceID) gives, written to every device.
  template <typename Make>
  DeviceErrors WriteMulti(const ConnMap& conns, Make make) const {
    return multi::FanOut(conns, common::SetConfigConverter(*common_, Extended(), std::move(make)));
  }

  const Kind& kind_;

 private:
  bool Extended() const { return kind_.space == Space::Extended; }
  common::CommonHandler* common_;
};

}  // namespace detail

// The records of a two-record kind as a read returns them: a record the
// reply did not hold is none (the thermal camera record is zero instead).
template <typename A, typename B>
struct ConfigPair {
  std::optional<A> First;
  std::optional<B> Second;
};

// The handler of a kind with one record; RecordKind is the one every kind
// uses, a test may put another in its place.
template <typename Rec>
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual util::err::Result<Rec> GetConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const Rec& rec) = 0;
  virtual DeviceErrors SetConfigMulti(const ConnMap& conns, const Rec& rec) = 0;
};

// The handler of a kind with two records; a write sends a block for each
// record given. PairKind is the one every kind uses.
template <typename A, typename B>
class PairHandler {
 public:
  virtual ~PairHandler() = default;
  virtual util::err::Result<ConfigPair<A, B>> GetConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const A* a, const B* b) = 0;
  virtual DeviceErrors SetConfigMulti(const ConnMap& conns, const A* a, const B* b) = 0;
};

// A kind with one record.
template <typename Rec>
class RecordKind final : public RecordHandler<Rec>, public detail::KindLink {
 public:
  RecordKind(const Kind& kind, common::CommonHandler& common) : KindLink(kind, common) {}

  util::err::Result<Rec> GetConfig(const ConnPtr& conn, std::uint32_t deviceID) override {
    auto data = Read(conn, deviceID, kind_.masks[0]);
    if (!data) return std::unexpected(data.error());
    // The first block is the record, whatever mask it carries.
    Rec rec;
    static const util::conv::Bytes kNone;
    if (auto st = detail::DecodeBlock(kind_, data->Blocks.empty() ? kNone : data->Blocks.front(), rec); !st) {
      common::ConnLog(conn).Error(st.error().Text());
      return std::unexpected(st.error());
    }
    RecordTraits<Rec>::LogGet(conn, rec);
    return rec;
  }

  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const Rec& rec) override {
    auto data = MakeData(rec, deviceID);
    RecordTraits<Rec>::LogSet(conn, rec, data.Headers.front());
    return Write(conn, deviceID, data);
  }

  DeviceErrors SetConfigMulti(const ConnMap& conns, const Rec& rec) override {
    if constexpr (kPreparedPerDevice<Rec>) {
      return WriteMulti(conns, [this, &rec](std::uint32_t deviceID) { return MakeData(rec, deviceID); });
    } else {
      // The same bytes for every device (Prepare leaves them as they are).
      const ConfigData data = MakeData(rec, 0);
      return WriteMulti(conns, [&data](std::uint32_t) -> const ConfigData& { return data; });
    }
  }

  // The one block of the record, prepared for the device.
  ConfigData MakeData(const Rec& rec, std::uint32_t deviceID) const {
    ConfigData data;
    Rec copy = rec;
    RecordTraits<Rec>::Prepare(copy, deviceID);
    detail::AddBlock(data, kind_.masks[0], kind_.sizes[0], detail::Pack(copy));
    return data;
  }
};

// A kind with two records, told apart by their masks.
template <typename A, typename B>
class PairKind final : public PairHandler<A, B>, public detail::KindLink {
 public:
  PairKind(const Kind& kind, common::CommonHandler& common) : KindLink(kind, common) {}

  util::err::Result<ConfigPair<A, B>> GetConfig(const ConnPtr& conn, std::uint32_t deviceID) override {
    auto data = Read(conn, deviceID, kind_.ReadMask());
    if (!data) return std::unexpected(data.error());
    return Parse(*data);
  }

  // Picks each block's record by its exact mask and checks which came.
  util::err::Result<ConfigPair<A, B>> Parse(const ConfigData& data) const {
    auto fail = [](util::err::Error e) {
      util::log::Error(e.Text());
      return std::unexpected(std::move(e));
    };
    A a;
    B b;
    bool seenA = false, seenB = false;
    for (std::size_t i = 0; i < data.Headers.size(); ++i) {
      const auto mask = data.Headers[i].Mask;
      util::err::Status st;
      if (mask == kind_.masks[0]) {
        st = detail::DecodeBlock(kind_, data.Blocks[i], a);
        seenA = true;
      } else if (mask == kind_.masks[1]) {
        st = detail::DecodeBlock(kind_, data.Blocks[i], b);
        seenB = true;
      } else {
        return fail(util::err::Wrap(std::string(kind_.parseMsg),
                                    util::err::Error(fmt::format(fmt::runtime(kind_.invalidMaskFmt), mask))));
      }
      if (!st) return fail(st.error());
    }
    ConfigPair<A, B> out;
    switch (kind_.presence) {
      case Presence::Both:
        if (!seenA || !seenB)
          return fail(util::err::Error(fmt::format(fmt::runtime(kind_.missingFmt), seenA, seenB)));
        break;
      case Presence::AtLeastOne:
        if (!seenA && !seenB)
          return fail(util::err::Error(fmt::format(fmt::runtime(kind_.missingFmt), seenA, seenB)));
        break;
      case Presence::SecondOptional:
        if (!seenA) return fail(util::err::Error(std::string(kind_.missingFmt)));
        if (!seenB) util::log::Warn(kind_.missingSecondWarning);
        break;
      case Presence::SecondZero:
        if (!seenA) return fail(util::err::Error(fmt::format(fmt::runtime(kind_.missingFmt), seenA, seenB)));
        seenB = true;  // a missing second record is returned all zero
        break;
      case Presence::First: break;
    }
    if (seenA) out.First = std::move(a);
    if (seenB) out.Second = std::move(b);
    return out;
  }

  // A block for each record given, the first record's first.
  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const A* a, const B* b) override {
    return Write(conn, deviceID, MakeData(a, b));
  }

  DeviceErrors SetConfigMulti(const ConnMap& conns, const A* a, const B* b) override {
    const ConfigData data = MakeData(a, b);
    return WriteMulti(conns, [&data](std::uint32_t) -> const ConfigData& { return data; });
  }

  ConfigData MakeData(const A* a, const B* b) const {
    ConfigData data;
    if (a) detail::AddBlock(data, kind_.masks[0], kind_.sizes[0], detail::Pack(*a));
    if (b) detail::AddBlock(data, kind_.masks[1], kind_.sizes[1], detail::Pack(*b));
    return data;
  }
};

// ---- the handlers DefaultConfigHandler holds, one per family of records ----

// Auth and VoIP: a record in the normal and one in the extended mask space;
// the extended record's operations end in Ex.
template <typename Rec, typename RecEx>
class SpacesHandler : public RecordHandler<Rec> {
 public:
  virtual util::err::Result<RecEx> GetConfigEx(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status SetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, const RecEx& rec) = 0;
  virtual DeviceErrors SetConfigExMulti(const ConnMap& conns, const RecEx& rec) = 0;
};

// The card and SEOS records, and the card-1x record.
class CardHandler : public PairHandler<data::VL2CardConfig, data::VL2CardConfigEx> {
 public:
  virtual util::err::Result<data::VL1CardConfig> Get1xConfig(const ConnPtr& conn, std::uint32_t deviceID) = 0;
  virtual util::err::Status Set1xConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                        const data::VL1CardConfig& rec) = 0;
  virtual DeviceErrors Set1xConfigMulti(const ConnMap& conns, const data::VL1CardConfig& rec) = 0;
};

// The Wiegand and Wiegand-multi records, and the record of a Wiegand device
// behind a controller.
class WiegandHandler : public PairHandler<data::VL2WiegandConfig, data::VL2WiegandMultiConfig> {
 public:
  virtual util::err::Result<data::VL2WiegandDeviceConfig> GetDeviceConfig(const ConnPtr& conn,
                                                                          std::uint32_t deviceID) = 0;
  virtual util::err::Status SetDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                            const data::VL2WiegandDeviceConfig& rec) = 0;
};

using ActionHandler = RecordHandler<data::VL2TriggerActionConfig>;
using AuthHandler = SpacesHandler<data::VL2AuthConfig, data::VL2AuthConfigEx>;
using BarcodeHandler = RecordHandler<data::VL2BarcodeConfig>;
using DisplayHandler = RecordHandler<data::VL2DisplayConfig>;
using DSTHandler = RecordHandler<data::VL2DSTConfig>;
using EventHandler = RecordHandler<data::VL2EventConfig>;
using FaceHandler = RecordHandler<data::VL2FaceConfig>;
using FactoryHandler = RecordHandler<data::VL2FactoryConfig>;  // only ever read
using FingerHandler = RecordHandler<data::VL2FingerprintConfig>;
using InputHandler = RecordHandler<data::VL2InputConfig>;
using IPHandler = PairHandler<data::VL2IPConfig, data::VL2IPConfigExt>;
using RS485Handler = PairHandler<data::VL2RS485Config, data::VL2RS485ConfigEx>;
using RtspHandler = RecordHandler<data::VL2RtspConfig>;
using StatusHandler = RecordHandler<data::VL2StatusConfig>;
using SystemHandler = RecordHandler<data::VL2SystemConfig>;
using ThermalHandler = PairHandler<data::VL2FaceConfigExt, data::VL2ThermalCameraConfig>;
using TNAHandler = RecordHandler<data::VL2TNAConfig>;
using VoipHandler = SpacesHandler<data::VL2VoipConfig, data::VL2VoipConfigExt>;
using WLANHandler = RecordHandler<data::VL2WLANConfig>;

template <typename Rec, typename RecEx>
class DefaultSpacesHandler final : public SpacesHandler<Rec, RecEx> {
 public:
  DefaultSpacesHandler(const Kind& kind, const Kind& kindEx, common::CommonHandler& common)
      : normal_(kind, common), ex_(kindEx, common) {}

  util::err::Result<Rec> GetConfig(const ConnPtr& conn, std::uint32_t deviceID) override {
    return normal_.GetConfig(conn, deviceID);
  }
  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const Rec& rec) override {
    return normal_.SetConfig(conn, deviceID, rec);
  }
  DeviceErrors SetConfigMulti(const ConnMap& conns, const Rec& rec) override {
    return normal_.SetConfigMulti(conns, rec);
  }
  util::err::Result<RecEx> GetConfigEx(const ConnPtr& conn, std::uint32_t deviceID) override {
    return ex_.GetConfig(conn, deviceID);
  }
  util::err::Status SetConfigEx(const ConnPtr& conn, std::uint32_t deviceID, const RecEx& rec) override {
    return ex_.SetConfig(conn, deviceID, rec);
  }
  DeviceErrors SetConfigExMulti(const ConnMap& conns, const RecEx& rec) override {
    return ex_.SetConfigMulti(conns, rec);
  }

 private:
  RecordKind<Rec> normal_;
  RecordKind<RecEx> ex_;
};

class DefaultCardHandler final : public CardHandler {
 public:
  explicit DefaultCardHandler(common::CommonHandler& common)
      : card_(kinds::kCard, common), card1x_(kinds::kCard1x, common) {}

  util::err::Result<ConfigPair<data::VL2CardConfig, data::VL2CardConfigEx>> GetConfig(const ConnPtr& conn,
                                                                                      std::uint32_t deviceID) override {
    return card_.GetConfig(conn, deviceID);
  }
  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2CardConfig* card,
                              const data::VL2CardConfigEx* seos) override {
    return card_.SetConfig(conn, deviceID, card, seos);
  }
  DeviceErrors SetConfigMulti(const ConnMap& conns, const data::VL2CardConfig* card,
                              const data::VL2CardConfigEx* seos) override {
    return card_.SetConfigMulti(conns, card, seos);
  }
  util::err::Result<data::VL1CardConfig> Get1xConfig(const ConnPtr& conn, std::uint32_t deviceID) override {
    return card1x_.GetConfig(conn, deviceID);
  }
  util::err::Status Set1xConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL1CardConfig& rec) override {
    return card1x_.SetConfig(conn, deviceID, rec);
  }
  DeviceErrors Set1xConfigMulti(const ConnMap& conns, const data::VL1CardConfig& rec) override {
    return card1x_.SetConfigMulti(conns, rec);
  }

 private:
  PairKind<data::VL2CardConfig, data::VL2CardConfigEx> card_;
  RecordKind<data::VL1CardConfig> card1x_;
};

class DefaultWiegandHandler final : public WiegandHandler {
 public:
  explicit DefaultWiegandHandler(common::CommonHandler& common)
      : wiegand_(kinds::kWiegand, common), device_(kinds::kWiegandDevice, common) {}

  util::err::Result<ConfigPair<data::VL2WiegandConfig, data::VL2WiegandMultiConfig>> GetConfig(
      const ConnPtr& conn, std::uint32_t deviceID) override {
    return wiegand_.GetConfig(conn, deviceID);
  }
  util::err::Status SetConfig(const ConnPtr& conn, std::uint32_t deviceID, const data::VL2WiegandConfig* wiegand,
                              const data::VL2WiegandMultiConfig* multi) override {
    return wiegand_.SetConfig(conn, deviceID, wiegand, multi);
  }
  DeviceErrors SetConfigMulti(const ConnMap& conns, const data::VL2WiegandConfig* wiegand,
                              const data::VL2WiegandMultiConfig* multi) override {
    return wiegand_.SetConfigMulti(conns, wiegand, multi);
  }
  util::err::Result<data::VL2WiegandDeviceConfig> GetDeviceConfig(const ConnPtr& conn,
                                                                  std::uint32_t deviceID) override {
    return device_.GetConfig(conn, deviceID);
  }
  util::err::Status SetDeviceConfig(const ConnPtr& conn, std::uint32_t deviceID,
                                    const data::VL2WiegandDeviceConfig& rec) override {
    return device_.SetConfig(conn, deviceID, rec);
  }

 private:
  PairKind<data::VL2WiegandConfig, data::VL2WiegandMultiConfig> wiegand_;
  RecordKind<data::VL2WiegandDeviceConfig> device_;
};

}  // namespace relvane::proto::command::config
