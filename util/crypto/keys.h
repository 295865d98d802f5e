#pragma once

#include <array>
#include <cstdint>

namespace relvane::util::crypto {

// The keys that devices share with the gateway, and the byte that fills the
// second half of the key-derivation block. They have built-in defaults but are
// settings: the configuration loader may replace them once at start-up, and
// the simulated devices read the same provider. Never log or print them.
struct KeySettings {
  std::array<std::uint8_t, 32> communication_key;
  std::array<std::uint8_t, 32> pin_hash_key;
  std::uint8_t pad_byte;
};

// The built-in values.
KeySettings DefaultKeySettings();

// The settings in force. The reference stays valid for the life of the
// process, also after a later SetKeySettings; reads are safe from any thread.
const KeySettings& GetKeySettings();

// Replaces the settings in force. Meant to be called once, at start-up,
// before any connection is keyed.
void SetKeySettings(const KeySettings& settings);

}  // namespace relvane::util::crypto
