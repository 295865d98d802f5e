# The code is built as four libraries, each allowed to use only the ones
# below it:
#   util  - logging, certificates, cipher, conversions, errors
#   wire  - packets, cipher of the link, sockets and the exchange table
#   link  - device commands, receive loop, device manager, device server
#   rpc   - start-up, configuration, RPC services (with the generated API)
# A quoted #include that reaches a higher layer fails the build (see
# cmake/check_layers.cmake), so the order cannot erode silently.

set(RELVANE_LAYER_UTIL_DIRS util)
set(RELVANE_LAYER_WIRE_DIRS proto/packet proto/socket proto/settings proto/crypto)
set(RELVANE_LAYER_LINK_DIRS proto/command proto/handler proto/device proto/listener proto/err)
set(RELVANE_LAYER_RPC_DIRS gateway)

function(relvane_layer_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "/gateway/main\\.cpp$")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Runs the include check whenever a source or header of the checked trees
# changes; every library depends on it.
file(GLOB_RECURSE RELVANE_CHECKED_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/util/*.h ${CMAKE_SOURCE_DIR}/util/*.cpp
  ${CMAKE_SOURCE_DIR}/proto/*.h ${CMAKE_SOURCE_DIR}/proto/*.cpp
  ${CMAKE_SOURCE_DIR}/gateway/*.h ${CMAKE_SOURCE_DIR}/gateway/*.cpp
  ${CMAKE_SOURCE_DIR}/tools/devsim/*.h ${CMAKE_SOURCE_DIR}/tools/devsim/*.cpp)
set(RELVANE_LAYER_STAMP ${CMAKE_BINARY_DIR}/layers.stamp)
add_custom_command(
  OUTPUT ${RELVANE_LAYER_STAMP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${RELVANE_LAYER_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  DEPENDS ${RELVANE_CHECKED_FILES} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking the layer order of includes")
add_custom_target(relvane_layers DEPENDS ${RELVANE_LAYER_STAMP})
