#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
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

TEST(RecordLists, EveryRecordHeaderIsJoined) {
  const std::filesystem::path root(RELVANE_SOURCE_DIR);
  const std::string joined = Read(root / "tests/support/all_records.h");
  const std::regex list(R"(using\s+(\w*Records)\s*=\s*(util::)?record::List<)");
  for (const char* dir : {"util", "proto", "gateway", "tools"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || e.path().extension() != ".h") continue;
      const std::string text = Read(e.path());
      std::smatch m;
      if (!std::regex_search(text, m, list)) continue;
      const auto rel = std::filesystem::relative(e.path(), root).generic_string();
      EXPECT_NE(joined.find("#include \"" + rel + "\""), std::string::npos)
          << rel << " declares a list of records that tests/support/all_records.h does not include";
      EXPECT_NE(joined.find("::" + m[1].str()), std::string::npos)
          << m[1] << " of " << rel << " is not joined into AllRecords";
    }
  }
}

}  // namespace
}  // namespace relvane::test
