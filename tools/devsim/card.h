#pragma once

// The card reader of a simulated device: the card held to it, smart cards
// written and erased, and the card blacklist. Kept in the device's state
// (`state.Slot<CardStore>()`), so a database clear forgets it.
//
//   dev.State().Slot<devsim::CardStore>()->Present(csnRecordBytes);
//   ... Scan through the gateway ...
//   auto written = dev.State().Slot<devsim::CardStore>()->Written();

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/command/card/data/card.h"
#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

struct HandlerTable;

class CardStore {
 public:
  // The card at the reader: its bytes as a scan answers them (34 for a
  // serial-number card, 1656 for a smart card; any other size to lie).
  // None: a scan finds no card and fails.
  void Present(std::optional<Bytes> card);
  std::optional<Bytes> Presented() const;

  // Smart cards written (payloads as received, checksums included), and
  // how many erases the reader did.
  std::vector<Bytes> Written() const;
  std::uint32_t Erases() const;

  std::vector<proto::command::card::data::VL2Blacklist> Blacklist() const;
  void SetBlacklist(std::vector<proto::command::card::data::VL2Blacklist> entries);

  // Used by the handlers.
  void AddWritten(Bytes card);
  void CountErase();
  // An entry replaces the one with the same card id.
  void AddBlacklist(const std::vector<proto::command::card::data::VL2Blacklist>& entries);
  void DeleteBlacklist(const std::vector<proto::command::card::data::VL2Blacklist>& entries);

 private:
  mutable std::mutex mu_;
  std::optional<Bytes> presented_;
  std::vector<Bytes> written_;
  std::uint32_t erases_ = 0;
  std::vector<proto::command::card::data::VL2Blacklist> blacklist_;
};

// Result code of a scan that finds no card.
inline constexpr std::uint16_t kCodeNoCard = 0x10C;
// Result code of a smart-card write whose checksums do not match its data.
inline constexpr std::uint16_t kCodeBadChecksum = 0x10D;

// Scan, write, erase and the blacklist commands.
void InstallCard(HandlerTable& table);

}  // namespace relvane::tools::devsim
