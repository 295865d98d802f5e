/*
 * Holds the memory of one simulated device and the table of configuration record sizes it knows.
 * Device and tests use it at the same time, so the methods here take mu_ for their own duration
 * and getters hand out copies. A configuration read passes three layers: a removal mark, then a
 * written record, then zeros of the size in kKinds. The resets count first, release mu_ and then
 * call ResetConfig or ClearSlots, which lock it again.
 */
#include "tools/devsim/state.h"

#include <algorithm>
#include <ctime>

#include "proto/command/maintenance/data/capability.h"
#include "tools/devsim/keys.h"
#include "util/conv/bytes.h"

namespace relvane::tools::devsim {

namespace {

// The device's own table of configuration kinds, kept apart from the
// gateway's on purpose: a wrong mask or size in the gateway's table then
// shows as a refused write or a short record instead of passing unseen.
struct Kind {
  ConfigSpace space;
  std::uint32_t bit;
  std::size_t size;
};

// A bit has meaning only together with its space: 0x1 is a 188-byte record in kNormal and a
// 1144-byte one in kExtended. Each pair of space and bit must appear once, because
// ConfigRecordSize returns the first match.
constexpr Kind kKinds[] = {
    {ConfigSpace::kNormal, 0x1, 188},         {ConfigSpace::kNormal, 0x2, 808},
    {ConfigSpace::kNormal, 0x4, 108},         {ConfigSpace::kNormal, 0x400000, 304},
    {ConfigSpace::kNormal, 0x8, 1092},        {ConfigSpace::kNormal, 0x10000000, 3180},
    {ConfigSpace::kNormal, 0x10, 132},        {ConfigSpace::kNormal, 0x20, 444},
    {ConfigSpace::kNormal, 0x40, 120},        {ConfigSpace::kNormal, 0x20000000, 120},
    {ConfigSpace::kNormal, 0x80, 44},         {ConfigSpace::kNormal, 0x100, 38},
    {ConfigSpace::kNormal, 0x200, 6180},      {ConfigSpace::kNormal, 0x400, 76},
    {ConfigSpace::kNormal, 0x1000, 724},      {ConfigSpace::kNormal, 0x2000, 312},
    {ConfigSpace::kNormal, 0x2000000, 4592},  {ConfigSpace::kNormal, 0x40000, 7020},
    {ConfigSpace::kNormal, 0x80000, 196},     {ConfigSpace::kNormal, 0x100000, 208},
    {ConfigSpace::kNormal, 0x200000, 900},    {ConfigSpace::kNormal, 0x800000, 292},
    {ConfigSpace::kNormal, 0x1000000, 128},   {ConfigSpace::kNormal, 0x40000000, 80},
    {ConfigSpace::kExtended, 0x1, 1144},      {ConfigSpace::kExtended, 0x4, 16},
    {ConfigSpace::kExtended, 0x8, 12},        {ConfigSpace::kExtended, 0x10, 16},
    {ConfigSpace::kExtended, 0x80, 356},      {ConfigSpace::kExtended, 0x100, 27280},
};

}  // namespace

std::optional<std::size_t> ConfigRecordSize(ConfigSpace space, std::uint32_t bit) {
  for (const auto& k : kKinds) {
    // The match is exact, so bit must be a single mask bit: 0x3 gives none although 0x1 and 0x2
    // are both known.
    if (k.space == space && k.bit == bit) return k.size;
  }
  return std::nullopt;
}

Bytes DefaultCapabilities() {
  proto::command::maintenance::data::VL2DeviceCapabilities c;
  c.MaxUsers = 10000;
  c.MaxEventLogs = 100000;
  c.MaxBlacklists = 1000;
  c.MaxOperators = 10;
  c.MaxCards = 10000;
  c.MaxFingerprints = 20000;
  c.MaxUserNames = 10000;
  c.MaxCardsPerUser = 8;
  c.MaxFingerprintsPerUser = 10;
  c.MaxInputPorts = 2;
  c.MaxOutputPorts = 2;
  c.MaxRelays = 1;
  c.MaxRS485Channels = 1;
  c.FeatureFlag = 0x08;    // display
  c.CardSupported = 0x5;   // EM, Mifare/Felica
  c.SetExtendedAuth({.FaceAuthMask = 0, .FingerprintAuthMask = 0x1D, .CardAuthMask = 0x4D, .IdAuthMask = 0x26});
  c.Auth.CredentialMask = 0x1B;  // card, fingerprint, ID, PIN
  c.FeatureFlag2 = 0x02;   // user update
  return util::record::Encode(c);
}

DeviceState::DeviceState(std::uint32_t id, std::uint32_t type)
    : id_(id), type_(type), capabilities_(DefaultCapabilities()), hashKey_(DefaultPINHashKey()) {}

Bytes DeviceState::Capabilities() const {
  std::lock_guard lk(mu_);
  return capabilities_;
}
void DeviceState::SetCapabilities(Bytes record) {
  std::lock_guard lk(mu_);
  capabilities_ = std::move(record);
}

std::uint32_t DeviceState::Time() const {
  std::lock_guard lk(mu_);
  if (time_) return *time_;
  return static_cast<std::uint32_t>(std::time(nullptr));
}
void DeviceState::SetTime(std::uint32_t t) {
  std::lock_guard lk(mu_);
  time_ = t;
}

std::array<std::uint8_t, 32> DeviceState::HashKey() const {
  std::lock_guard lk(mu_);
  return hashKey_;
}
void DeviceState::SetHashKey(ByteSpan key) {
  std::lock_guard lk(mu_);
  // Cleared first so that a short key leaves no bytes of the previous one behind: a 5-byte key
  // gives those 5 bytes and 27 zeros.
  hashKey_.fill(0);
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 32), hashKey_.begin());
}

bool DeviceState::Locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}
void DeviceState::SetLocked(bool locked) {
  std::lock_guard lk(mu_);
  locked_ = locked;
  // Counts calls, not changes: locking a device that is already locked adds to locks again.
  if (locked) {
    ++counters_.locks;
  } else {
    ++counters_.unlocks;
  }
}

DeviceState::Counters DeviceState::GetCounters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

std::vector<DeviceState::Upload> DeviceState::Firmware() const {
  std::lock_guard lk(mu_);
  return firmware_;
}
std::vector<DeviceState::Upload> DeviceState::Resources() const {
  std::lock_guard lk(mu_);
  return resources_;
}

std::optional<Bytes> DeviceState::Config(ConfigSpace space, std::uint32_t bit, std::uint32_t device) const {
  // The device's own id and 0 name the same records, so the id is folded to 0 before the key is
  // built. SetConfig and RemoveConfig do the same, or a record written under one name would be
  // missed under the other.
  if (device == id_) device = 0;
  std::lock_guard lk(mu_);
  if (removed_.contains(ConfigKey{device, space, bit})) return std::nullopt;
  auto it = config_.find(ConfigKey{device, space, bit});
  if (it != config_.end()) return it->second;
  if (auto size = ConfigRecordSize(space, bit)) return Bytes(*size, 0);
  return std::nullopt;
}

void DeviceState::SetConfig(ConfigSpace space, std::uint32_t bit, Bytes record, std::uint32_t device) {
  if (device == id_) device = 0;
  std::lock_guard lk(mu_);
  // Writing lifts the removal mark, so a key is never in both removed_ and config_. Neither the
  // bit nor the length is checked against kKinds here; the UDP set request does that before it
  // calls.
  removed_.erase(ConfigKey{device, space, bit});
  config_[ConfigKey{device, space, bit}] = std::move(record);
}

void DeviceState::RemoveConfig(ConfigSpace space, std::uint32_t bit, std::uint32_t device) {
  if (device == id_) device = 0;
  std::lock_guard lk(mu_);
  config_.erase(ConfigKey{device, space, bit});
  removed_.insert(ConfigKey{device, space, bit});
}

void DeviceState::ResetConfig(bool keepNetwork) {
  std::lock_guard lk(mu_);
  for (auto it = config_.begin(); it != config_.end();) {
    const auto& [dev, space, bit] = it->first;
    // The space has to be tested too: bit 0x4 in kExtended is a different, 16-byte kind and is not
    // kept. The device part of the key is not looked at, so the IP records of slaves are kept as
    // well.
    bool network = space == ConfigSpace::kNormal && (bit == 0x4 || bit == 0x400000);
    if (keepNetwork && network) {
      ++it;
    } else {
      // Erasing invalidates the iterator, so the loop goes on from the one returned. Removal marks
      // are left in place: a kind taken out stays out after a reset.
      it = config_.erase(it);
    }
  }
}

std::optional<Bytes> DeviceState::RootCA() const {
  std::lock_guard lk(mu_);
  return rootCA_;
}
void DeviceState::SetRootCA(Bytes cert) {
  std::lock_guard lk(mu_);
  rootCA_ = std::move(cert);
}
void DeviceState::DeleteRootCA() {
  std::lock_guard lk(mu_);
  rootCA_.reset();
}

std::uint8_t DeviceState::SearchFlags() const {
  std::lock_guard lk(mu_);
  return searchFlags_;
}
void DeviceState::SetSearchFlags(std::uint8_t flags) {
  std::lock_guard lk(mu_);
  searchFlags_ = flags;
}
std::array<std::uint8_t, 4> DeviceState::ConnectedIP() const {
  std::lock_guard lk(mu_);
  return connectedIP_;
}
void DeviceState::SetConnectedIP(std::array<std::uint8_t, 4> ip) {
  std::lock_guard lk(mu_);
  connectedIP_ = ip;
}

void DeviceState::ClearSlots() {
  std::lock_guard lk(mu_);
  // Drops only the map's references: code still holding a pointer from Slot keeps the old object,
  // and the next Slot call makes a fresh one.
  slots_.clear();
}

void DeviceState::CountReboot() {
  std::lock_guard lk(mu_);
  ++counters_.reboots;
}
void DeviceState::CountFactoryReset() {
  {
    // This scope must end before ResetConfig and ClearSlots, since mu_ is not recursive and both
    // lock it. A reader can therefore see the new count while the old records are still there.
    std::lock_guard lk(mu_);
    ++counters_.factoryResets;
  }
  ResetConfig(false);
  ClearSlots();
}
void DeviceState::CountDatabaseClear() {
  {
    std::lock_guard lk(mu_);
    ++counters_.databaseClears;
  }
  ClearSlots();
}
void DeviceState::CountConfigReset(bool withNetwork) {
  {
    std::lock_guard lk(mu_);
    if (withNetwork) {
      ++counters_.configResets;
    } else {
      ++counters_.configResetsEx;
    }
  }
  ResetConfig(!withNetwork);
}
void DeviceState::KeepUploads(bool keep) {
  std::lock_guard lk(mu_);
  keepUploads_ = keep;
}
void DeviceState::AddFirmware(Upload u) {
  std::lock_guard lk(mu_);
  if (keepUploads_) firmware_.push_back(std::move(u));
}
void DeviceState::AddResource(Upload u) {
  std::lock_guard lk(mu_);
  if (keepUploads_) resources_.push_back(std::move(u));
}

}  // namespace relvane::tools::devsim
