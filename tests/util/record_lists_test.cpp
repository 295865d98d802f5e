/*
 * Guards a list that is kept by hand: it scans the source tree as text, finds the headers that
 * declare a list of records, and requires the joined header to include each one and name its list.
 * The sources are read at run time, so RELVANE_SOURCE_DIR must point to the tree.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/all_records.h"

// The joined list of all records must not miss a record header: a header
// that declares its records' list is included by tests/support/all_records.h.
namespace relvane::test {
namespace {

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name of the records' list a header declares ("using XRecords =
// util::record::List<"), or nothing.
std::string ListName(const std::string& text) {
  for (std::size_t at = text.find("Records ="); at != std::string::npos; at = text.find("Records =", at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) --begin;
    // Without six characters before the name there is no room for "using ", and the comparison
    // would start before the text.
    if (begin < 6 || text.compare(begin - 6, 6, "using ") != 0) continue;
    // Skips the nine characters of "Records =", then spaces and line breaks, since the list may
    // start on the next line.
    std::size_t rhs = text.find_first_not_of(" \n", at + 9);
    if (rhs == std::string::npos) continue;
    if (text.compare(rhs, 19, "util::record::List<") == 0 || text.compare(rhs, 13, "record::List<") == 0)
      return text.substr(begin, at + 7 - begin);
  }
  return {};
}

TEST(RecordLists, EveryRecordHeaderIsJoined) {
  // The finder is tried first: if it found nothing, the scan below would pass without checking a
  // header.
  ASSERT_EQ(ListName("// x\nusing DoorRecords =\n    util::record::List<A, B>;"), "DoorRecords");
  ASSERT_EQ(ListName("using Records = std::vector<int>;"), "");
  const std::filesystem::path root(RELVANE_SOURCE_DIR);
  const std::string joined = Read(root / "tests/support/all_records.h");
  for (const char* dir : {"util", "proto", "gateway", "tools"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || e.path().extension() != ".h") continue;
      const std::string name = ListName(Read(e.path()));
      if (name.empty()) continue;
      const auto rel = std::filesystem::relative(e.path(), root).generic_string();
      EXPECT_NE(joined.find("#include \"" + rel + "\""), std::string::npos)
          << rel << " declares a list of records that tests/support/all_records.h does not include";
      EXPECT_NE(joined.find("::" + name), std::string::npos) << name << " of " << rel << " is not joined into AllRecords";
    }
  }
}

}  // namespace
}  // namespace relvane::test
