/*
 * Reads the two forms of a delete request: a list of ids, or the header combination that stands
 * for every record.
 */
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

std::optional<std::vector<std::uint32_t>> RequestIds(const Request& req) {
  // With the length proved a multiple of four, each U32 below finds its bytes.
  if (req.payload.size() != std::size_t{req.header.Param1} * 4) return std::nullopt;
  util::conv::ByteReader r(req.payload);
  std::vector<std::uint32_t> ids;
  ids.reserve(req.header.Param1);
  while (!r.Empty()) ids.push_back(*r.U32());
  return ids;
}

bool IsDeleteAll(const Request& req) { return req.header.Code == 1 && req.header.TotalNo == 0; }

}  // namespace relvane::tools::devsim
