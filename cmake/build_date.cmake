# Writes the build date into a small source file (OUT), in the form the
# gateway prints: year-month-day_hour:minute:second, UTC. string(TIMESTAMP)
# takes SOURCE_DATE_EPOCH instead of the clock when it is set, so a
# reproducible build gets the date of its sources.
#   cmake -DOUT=build_date.cpp [-DSHOW=ON] -P build_date.cmake
# SHOW prints the file written.
string(TIMESTAMP date "%Y-%m-%d_%H:%M:%S" UTC)
set(text "// Written by cmake/build_date.cmake at build time.
#include \"gateway/version.h\"

namespace relvane::gateway {
extern const std::string_view BuildDate = \"${date}\";
}  // namespace relvane::gateway
")
# Rewritten only when the date differs, so a second run within the same
# second leaves the file and its object alone.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
if(SHOW)
  message(STATUS "${text}")
endif()
