/*
 * Plays the card side of a simulated device: one card at the reader, a log of written cards, an
 * erase count and a blacklist. The handlers registered by InstallCard check a request first and
 * then act on the device's CardStore, so a refused request leaves the store unchanged. Each store
 * method holds the mutex for its whole body and getters return copies, so callers never touch
 * shared state unlocked.
 */
#include "tools/devsim/card.h"

#include <algorithm>

#include "proto/packet/cmd/cmd.h"
#include "tools/devsim/handlers.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {

namespace {

namespace code = proto::packet::cmd;
namespace data = proto::command::card::data;
namespace rec = util::record;

// The entries a blacklist request carries: Param1 of them, 34 bytes each.
std::optional<std::vector<data::VL2Blacklist>> Entries(const Request& req) {
  const std::size_t n = req.header.Param1;
  // The payload must match the count exactly: Param1 of 2 needs 68 bytes, and 67 or 69 is refused.
  if (req.payload.size() != n * data::VL2Blacklist::kSize) return std::nullopt;
  util::conv::ByteReader r(req.payload);
  auto entries = rec::DecodeItems<data::VL2Blacklist>(r, n);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// A written card is accepted only when both checksums match its bytes, as a
// card reader checks them.
bool ChecksumsMatch(const data::VL2SmartCardData& card) {
  // Recomputed on a copy, so the checksums that came with the card remain for the comparison.
  data::VL2SmartCardData again = card;
  data::FillChecksums(again);
  return again.Header.CardCRC == card.Header.CardCRC && again.Header.HDRCRC == card.Header.HDRCRC;
}

}  // namespace

void CardStore::Present(std::optional<Bytes> card) {
  std::lock_guard lk(mu_);
  presented_ = std::move(card);
}
std::optional<Bytes> CardStore::Presented() const {
  std::lock_guard lk(mu_);
  return presented_;
}
std::vector<Bytes> CardStore::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}
std::uint32_t CardStore::Erases() const {
  std::lock_guard lk(mu_);
  return erases_;
}
std::vector<data::VL2Blacklist> CardStore::Blacklist() const {
  std::lock_guard lk(mu_);
  return blacklist_;
}
void CardStore::SetBlacklist(std::vector<data::VL2Blacklist> entries) {
  std::lock_guard lk(mu_);
  blacklist_ = std::move(entries);
}
void CardStore::AddWritten(Bytes card) {
  std::lock_guard lk(mu_);
  // Copied before the move below, which leaves the argument without its bytes.
  written_.push_back(card);
  // The written card stays at the reader: a scan reads it back.
  presented_ = std::move(card);
}
void CardStore::CountErase() {
  std::lock_guard lk(mu_);
  ++erases_;
  // A scan after an erase answers kCodeNoCard, while the log of written cards is kept.
  presented_.reset();
}
void CardStore::AddBlacklist(const std::vector<data::VL2Blacklist>& entries) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries) {
    // Keyed by CardID: a known card's entry is replaced in place. When one request repeats an ID,
    // its last entry wins.
    auto same = std::find_if(blacklist_.begin(), blacklist_.end(), [&](const auto& b) { return b.CardID == e.CardID; });
    if (same != blacklist_.end())
      *same = e;
    else
      blacklist_.push_back(e);
  }
}
void CardStore::DeleteBlacklist(const std::vector<data::VL2Blacklist>& entries) {
  std::lock_guard lk(mu_);
  // Only CardID is compared; IDs not on the list are ignored.
  std::erase_if(blacklist_, [&](const auto& b) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.CardID == b.CardID; });
  });
}

void InstallCard(HandlerTable& t) {
  auto& h = t.handlers;
  h[code::VL2_CMD_SCAN_CARD] = [](const Request&, DeviceState& st) {
    auto card = st.Slot<CardStore>()->Presented();
    if (!card) return Reply::Error(kCodeNoCard);
    return Reply::WithPayload(*card);
  };
  h[code::VL2_CMD_WRITE_CARD] = [](const Request& req, DeviceState& st) {
    // The declared and the actual length must both be one card's size before decoding.
    if (req.header.Param1 != data::VL2SmartCardData::kSize || req.payload.size() != data::VL2SmartCardData::kSize)
      return Reply::Error(kCodeInvalidParam);
    auto card = rec::Decode<data::VL2SmartCardData>(req.payload);
    if (!card) return Reply::Error(kCodeInvalidParam);
    if (!ChecksumsMatch(*card)) return Reply::Error(kCodeBadChecksum);
    // Stores the bytes as received, not a re-encoding, so a scan returns exactly what was written.
    st.Slot<CardStore>()->AddWritten(req.payload);
    return Reply{};
  };
  h[code::VL2_CMD_ERASE_CARD] = [](const Request&, DeviceState& st) {
    st.Slot<CardStore>()->CountErase();
    return Reply{};
  };
  h[code::VL2_CMD_SET_BLACK_LIST] = [](const Request& req, DeviceState& st) {
    auto entries = Entries(req);
    if (!entries) return Reply::Error(kCodeInvalidParam);
    st.Slot<CardStore>()->AddBlacklist(*entries);
    return Reply{};
  };
  h[code::VL2_CMD_GET_BLACK_LIST] = [](const Request&, DeviceState& st) {
    util::conv::ByteWriter w;
    const auto entries = st.Slot<CardStore>()->Blacklist();
    rec::EncodeItems<data::VL2Blacklist>(w, entries);
    return Reply::WithPayload(w.Take());
  };
  h[code::VL2_CMD_DEL_BLACK_LIST] = [](const Request& req, DeviceState& st) {
    auto store = st.Slot<CardStore>();
    // Code 1 with TotalNo 0 clears the whole list without looking at the payload; Code 1 with
    // TotalNo 3 still deletes by entry.
    if (req.header.Code == 1 && req.header.TotalNo == 0) {
      store->SetBlacklist({});
      return Reply{};
    }
    auto entries = Entries(req);
    if (!entries) return Reply::Error(kCodeInvalidParam);
    store->DeleteBlacklist(*entries);
    return Reply{};
  };
}

}  // namespace relvane::tools::devsim
