/*
 * Builds the default key settings from masked tables and publishes the settings in force through
 * an atomic pointer. Readers normally just load that pointer; when nothing is installed yet, the
 * first read installs the defaults under the mutex that SetKeySettings also takes. The store owns
 * the values and is only appended to.
 */
#include "util/crypto/keys.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace relvane::util::crypto {
namespace {

// The defaults are assembled at run time position by position, so the key
// bytes never sit in the binary as one contiguous constant.
constexpr std::array<std::uint8_t, 32> kCommunicationMask{
    0x5a, 0x13, 0xc7, 0x88, 0x21, 0xe4, 0x6f, 0x90, 0x3b, 0xd2, 0x07, 0x7e, 0xa5, 0x4c, 0x19, 0xf1,
    0x66, 0x2d, 0xb8, 0x03, 0x9e, 0x71, 0xca, 0x35, 0x4f, 0xe0, 0x12, 0xab, 0x58, 0x97, 0x3c, 0xd6};
// Entry i belongs to entry i of the mask above, and their XOR is the default byte, so the two
// tables must change together.
constexpr std::array<std::uint8_t, 32> kCommunicationMasked{
    0xf3, 0xcc, 0xe9, 0x60, 0x73, 0x57, 0x9f, 0xb3, 0xb6, 0x29, 0xd2, 0x63, 0x08, 0xbe, 0x88, 0x8b,
    0x79, 0xb3, 0xaf, 0xd1, 0x01, 0x32, 0x8c, 0xd3, 0x4e, 0x99, 0xdc, 0xe9, 0x24, 0x93, 0x87, 0xb3};
constexpr std::array<std::uint8_t, 32> kPinHashMask{
    0x0e, 0xb1, 0x44, 0xd9, 0x72, 0x1a, 0xe3, 0x5c, 0x87, 0x30, 0xf6, 0x29, 0x6b, 0xc4, 0x0d, 0x92,
    0x3f, 0xa8, 0x51, 0xe7, 0x14, 0x8b, 0xcd, 0x60, 0x2a, 0xf5, 0x99, 0x06, 0x7d, 0xb2, 0x48, 0xe1};
constexpr std::array<std::uint8_t, 32> kPinHashMasked{
    0xfc, 0xf8, 0x56, 0x1f, 0x4b, 0xad, 0xdd, 0xf5, 0x98, 0x44, 0x75, 0xeb, 0x4d, 0x90, 0xc0, 0x3e,
    0xf4, 0x95, 0x29, 0x56, 0xb2, 0x99, 0xe6, 0x24, 0x1c, 0x5e, 0x45, 0x52, 0xcb, 0x90, 0x23, 0x38};
constexpr std::uint8_t kPadMask = 0x3d;
constexpr std::uint8_t kPadMasked = 0xa9;

std::mutex g_mu;
// Every settings value ever installed stays alive, so references handed out
// by GetKeySettings never dangle.
std::vector<std::unique_ptr<const KeySettings>>& Store() {
  // Growing the vector moves the owning pointers, not the settings they point to, so published
  // addresses stay valid.
  static std::vector<std::unique_ptr<const KeySettings>> store;
  return store;
}
std::atomic<const KeySettings*> g_current{nullptr};

}  // namespace

KeySettings DefaultKeySettings() {
  KeySettings s{};
  for (std::size_t i = 0; i < 32; ++i) {
    s.communication_key[i] = static_cast<std::uint8_t>(kCommunicationMask[i] ^ kCommunicationMasked[i]);
    s.pin_hash_key[i] = static_cast<std::uint8_t>(kPinHashMask[i] ^ kPinHashMasked[i]);
  }
  s.pad_byte = static_cast<std::uint8_t>(kPadMask ^ kPadMasked);
  return s;
}

const KeySettings& GetKeySettings() {
  if (const KeySettings* p = g_current.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_mu);
  // Another thread may have installed settings while this one waited for the lock. Without this
  // second look, the defaults would replace values just given to SetKeySettings.
  if (const KeySettings* p = g_current.load(std::memory_order_acquire)) return *p;
  Store().push_back(std::make_unique<const KeySettings>(DefaultKeySettings()));
  g_current.store(Store().back().get(), std::memory_order_release);
  return *Store().back();
}

void SetKeySettings(const KeySettings& settings) {
  std::lock_guard lock(g_mu);
  Store().push_back(std::make_unique<const KeySettings>(settings));
  // Published only after the store owns the finished copy; the release pairs with the acquire in
  // GetKeySettings, so a reader that sees the pointer sees complete values.
  g_current.store(Store().back().get(), std::memory_order_release);
}

}  // namespace relvane::util::crypto
