#pragma once

// Reading the warnings of full real-time queues back from a log: what each
// channel's own lines told, and what the lines with the sums of many
// channels told.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace relvane::test {

struct ToldDrops {
  // By channel id, the events of its own lines: "Monitoring queue for <id>
  // is full" for one, with " (<n> events dropped since the last warning)"
  // for more.
  std::map<std::string, std::uint64_t> byChannel;
  // The events of the sums: "Monitoring queues of <k> channels are full
  // (<n> events dropped since the last warning)", or "Monitoring queue of
  // 1 channel is full" for one.
  std::uint64_t summed = 0;
  std::size_t ownLines = 0;
  std::size_t sumLines = 0;

  std::uint64_t Of(const std::string& channel) const {
    auto it = byChannel.find(channel);
    return it == byChannel.end() ? 0 : it->second;
  }
  std::uint64_t Total() const {
    std::uint64_t n = summed;
    for (const auto& [id, k] : byChannel) n += k;
    return n;
  }
};

namespace drop_lines {

// The digits at `at`, moving `at` past them.
inline std::optional<std::string> Digits(std::string_view line, std::size_t& at) {
  const std::size_t from = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == from) return std::nullopt;
  return std::string(line.substr(from, at - from));
}

// The count a line tells after its head, at `at`: the number of " (<n>
// events dropped since the last warning)", or 1 when that does not follow
// (the head ends the message).
inline std::uint64_t Count(std::string_view line, std::size_t at) {
  constexpr std::string_view kOpen = " (", kTail = " events dropped since the last warning)";
  if (line.substr(at, kOpen.size()) != kOpen) return 1;
  at += kOpen.size();
  auto n = Digits(line, at);
  if (!n || line.substr(at, kTail.size()) != kTail) return 1;
  return std::stoull(*n);
}

}  // namespace drop_lines

inline ToldDrops ToldIn(const std::string& text) {
  using namespace drop_lines;
  ToldDrops t;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) {
    const std::string_view line = s;
    constexpr std::string_view kOwn = "Monitoring queue for ", kFull = " is full";
    if (auto at = line.find(kOwn); at != std::string_view::npos) {
      at += kOwn.size();
      auto id = Digits(line, at);
      if (id && line.substr(at, kFull.size()) == kFull) {
        ++t.ownLines;
        t.byChannel[*id] += Count(line, at + kFull.size());
      }
      continue;
    }
    for (auto [head, tail] : {std::pair<std::string_view, std::string_view>{"Monitoring queues of ", " channels are full"},
                              {"Monitoring queue of ", " channel is full"}}) {
      auto at = line.find(head);
      if (at == std::string_view::npos) continue;
      at += head.size();
      if (!Digits(line, at) || line.substr(at, tail.size()) != tail) continue;
      ++t.sumLines;
      t.summed += Count(line, at + tail.size());
    }
  }
  return t;
}

}  // namespace relvane::test
