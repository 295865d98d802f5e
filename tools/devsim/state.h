#pragma once

// What a simulated device remembers: its capability record, clock, hash key,
// maintenance history, uploads and configuration records. Every call locks
// the state, so tests may read it while the device answers the gateway.
//
// Later domains keep their own records (users, logs...) in typed slots:
// `state.Slot<UserStore>()` makes the slot on first use. Slots are the
// device's database: clearing the database or a factory reset empties them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <typeindex>
#include <vector>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

enum class ConfigSpace : std::uint8_t { kNormal = 0, kExtended = 1 };

// Packed size of a configuration record by its mask bit; none for a bit no
// kind uses.
std::optional<std::size_t> ConfigRecordSize(ConfigSpace space, std::uint32_t bit);

// The default capability record: 81 bytes of a card and fingerprint
// terminal with extended authentication masks.
Bytes DefaultCapabilities();

class DeviceState {
 public:
  DeviceState(std::uint32_t id, std::uint32_t type);

  std::uint32_t ID() const { return id_; }
  std::uint32_t Type() const { return type_; }

  Bytes Capabilities() const;
  void SetCapabilities(Bytes record);

  // The device clock in Unix seconds: the value last set (it does not run,
  // so a test reads back exactly what it wrote), or the host's time when
  // never set.
  std::uint32_t Time() const;
  void SetTime(std::uint32_t t);

  // The PIN hash key; by default the gateway's default key.
  std::array<std::uint8_t, 32> HashKey() const;
  void SetHashKey(ByteSpan key);  // first 32 bytes, zero-filled when shorter

  bool Locked() const;
  void SetLocked(bool locked);

  struct Counters {
    std::uint32_t reboots = 0;
    std::uint32_t factoryResets = 0;
    std::uint32_t databaseClears = 0;
    std::uint32_t configResets = 0;     // with network settings (0x102)
    std::uint32_t configResetsEx = 0;   // without network settings (0x105)
    std::uint32_t locks = 0;
    std::uint32_t unlocks = 0;
  };
  Counters GetCounters() const;

  struct Upload {
    std::uint16_t code = 0;  // header Code (resource type, or 0xFF for firmware)
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    Bytes data;
    std::size_t fragments = 1;
  };
  std::vector<Upload> Firmware() const;
  std::vector<Upload> Resources() const;
  // Whether uploads are kept for Firmware() and Resources() (the default).
  // The load tool keeps none: it never reads them back, and repeated uploads
  // of megabytes to many devices would otherwise pile up in its memory.
  void KeepUploads(bool keep);

  // Configuration records by mask bit. `device` names a slave behind this
  // device; 0 means the device itself. A record never written reads as the
  // kind's default: zeros of its size.
  std::optional<Bytes> Config(ConfigSpace space, std::uint32_t bit, std::uint32_t device = 0) const;
  void SetConfig(ConfigSpace space, std::uint32_t bit, Bytes record, std::uint32_t device = 0);
  // Takes a record out of the device, as a model without that kind: reads
  // leave it out until it is written again.
  void RemoveConfig(ConfigSpace space, std::uint32_t bit, std::uint32_t device = 0);
  // Forgets written records; keepNetwork keeps the IP records (0x4, 0x400000).
  void ResetConfig(bool keepNetwork);

  // The root CA the gateway installed (0x9002) until it deletes it (0x9005).
  std::optional<Bytes> RootCA() const;
  void SetRootCA(Bytes cert);
  void DeleteRootCA();

  // Answers to the UDP search: flag bits (TLS supported, enabled...) and the
  // address reported as the server's.
  std::uint8_t SearchFlags() const;
  void SetSearchFlags(std::uint8_t flags);
  std::array<std::uint8_t, 4> ConnectedIP() const;
  void SetConnectedIP(std::array<std::uint8_t, 4> ip);

  // Typed state of later domains, made on first use.
  template <typename T>
  std::shared_ptr<T> Slot() {
    std::lock_guard lk(mu_);
    auto& p = slots_[std::type_index(typeid(T))];
    if (!p) p = std::make_shared<T>();
    return std::static_pointer_cast<T>(p);
  }
  void ClearSlots();

  // Used by the built-in handlers.
  void CountReboot();
  void CountFactoryReset();
  void CountDatabaseClear();
  void CountConfigReset(bool withNetwork);
  void AddFirmware(Upload u);
  void AddResource(Upload u);

 private:
  using ConfigKey = std::tuple<std::uint32_t, ConfigSpace, std::uint32_t>;
  std::uint32_t id_;
  std::uint32_t type_;
  mutable std::mutex mu_;
  Bytes capabilities_;
  std::optional<std::uint32_t> time_;
  std::array<std::uint8_t, 32> hashKey_{};
  bool locked_ = false;
  Counters counters_;
  std::vector<Upload> firmware_;
  std::vector<Upload> resources_;
  bool keepUploads_ = true;
  std::map<ConfigKey, Bytes> config_;
  std::set<ConfigKey> removed_;
  std::optional<Bytes> rootCA_;
  std::uint8_t searchFlags_ = 0x1;
  std::array<std::uint8_t, 4> connectedIP_{};
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace relvane::tools::devsim
