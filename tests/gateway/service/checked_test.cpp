#include "gateway/service/checked.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relvane::gateway::service {
namespace {

struct Entry {
  std::uint32_t id = 0;
  std::string name;
  int value = 0;
};

struct Record {
  std::uint32_t ID = 0;
  std::string Name;
  bool operator==(const Record&) const = default;
};

util::err::Result<Record> ToRecord(const Entry& e) {
  if (e.value < 0) return util::err::Fail("Too small value");
  // The value does not reach the record: entries that differ in it alone
  // are one record.
  return Record{e.id, e.name};
}

std::string Text(const util::err::Result<std::vector<Record>>& r) { return r ? "OK" : r.error().Text(); }

// A list of records names each key once; entries the device would take for
// one record are one entry; a conversion's refusal comes first.
TEST(RecordsOnce, EachKeyOnceAsTheDeviceGetsIt) {
  const auto key = [](const Record& r) { return r.ID; };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  };
  const Case cases[] = {
      {"distinct keys", {{1, "a"}, {2, "a"}}, "OK"},
      {"one key, two records", {{1, "a"}, {2, "b"}, {1, "c"}}, "Door 1 is given twice"},
      {"one key, one record", {{1, "a", 1}, {1, "a", 2}}, "OK"},
      {"a refused entry comes before a repeated key", {{1, "a"}, {1, "b"}, {2, "c", -1}}, "Too small value"},
      {"none", {}, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RecordsOnce("Door", c.entries, ToRecord, key);
    EXPECT_EQ(Text(got), c.want);
    if (got) {
      EXPECT_EQ(got->size(), c.entries.size()) << "every entry is sent, in order";
    }
  }

  // A conversion that cannot fail.
  auto plain = RecordsOnce("Door", std::vector<Entry>{{3, "x"}}, [](const Entry& e) { return Record{e.id, e.name}; }, key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(0), (Record{3, "x"}));
}

// A key is named in the refusal in a bounded form: text quoted, bytes as
// their decimal list.
TEST(RecordsOnce, KeysNamedBounded) {
  const std::string huge(100000, 'u');
  std::vector<Entry> entries{{1, huge}, {2, huge}};
  auto byName = RecordsOnce("User ID", entries, ToRecord, [](const Record& r) -> const std::string& { return r.Name; });
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(), "User ID " + std::string(32, 'u') + "... (100000 bytes) is given twice");

  auto byBytes = RecordsOnce("Card ID", std::vector<Entry>{{1, std::string("\x01\x00", 2)}, {2, std::string("\x01\x00", 2)}},
                             ToRecord, [](const Record& r) { return BytesKey{r.Name}; });
  ASSERT_FALSE(byBytes);
  EXPECT_EQ(byBytes.error().Text(), "Card ID [1 0] is given twice");
}

}  // namespace
}  // namespace relvane::gateway::service
