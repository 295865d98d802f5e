#pragma once

// Every described device record, for tests that walk all of them (the fuzz
// target). Each record header ends with its own list; a new header adds one
// include and one line here (RecordLists.EveryRecordHeaderIsJoined fails
// until it does).

#include "util/record/record.h"

namespace relvane::test {

using AllRecords = util::record::Concat<>;

}  // namespace relvane::test
