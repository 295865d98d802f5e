# Precompiled headers for the libraries the gateway is made of.
#
# Much of a cold build goes to parsing the same library headers again in
# every source file: protobuf's in the service layer, Asio's in the link
# layer, fmt's and the standard library's everywhere. Each library below
# parses them once. A precompiled header is loaded whole by every file that
# uses it, so it holds only what most of them include.
#
# On by default in Release builds only: a precompiled header holds the
# absolute paths of the tree it was built in, so ccache cannot share the
# objects built with it between two clones. The sanitizer build that CI and
# the tests use keeps plain compiles, which a fresh clone takes from the
# cache; the release build a newcomer runs once from cold is the one that
# gains.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(relvane_pch_default ON)
else()
  set(relvane_pch_default OFF)
endif()
option(RELVANE_PCH "Precompile the library headers (on by default in Release builds)" ${relvane_pch_default})

set(RELVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <expected> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <unordered_map> <utility> <vector>
  <fmt/format.h> <spdlog/spdlog.h>)

set(RELVANE_PCH_NET
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/ssl/context.hpp> <openssl/ssl.h>)

set(RELVANE_PCH_PROTOBUF
  <google/protobuf/arena.h> <google/protobuf/arenastring.h> <google/protobuf/extension_set.h>
  <google/protobuf/generated_enum_reflection.h> <google/protobuf/generated_message_bases.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/message.h> <google/protobuf/metadata_lite.h>
  <google/protobuf/repeated_field.h> <google/protobuf/unknown_field_set.h>)

function(relvane_precompile target)
  if(RELVANE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
