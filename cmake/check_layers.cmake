# Fails when a file includes a header of a layer above its own, or when a
# file in one service's impl/ includes from another service's impl/.
# Usage: cmake -DROOT=<source dir> [-DSTAMP=<file>] -P check_layers.cmake
#
# Layers, lowest first, by directory. A file may include headers of its own
# layer and of the layers below it. Generated API headers ("service/...",
# "google/...") belong to the RPC layer. The device simulator stands beside
# the gateway at the level of the link layer: it may use the device records
# and commands, never the RPC side.
set(layer_names util wire link rpc)
set(layer_util util/)
set(layer_wire proto/packet/ proto/socket/ proto/settings/ proto/crypto/)
set(layer_link proto/command/ proto/handler/ proto/device/ proto/listener/ proto/err/ tools/devsim/)
set(layer_rpc gateway/ service/ google/)

function(layer_of path out)
  set(index 0)
  foreach(name ${layer_names})
    foreach(prefix ${layer_${name}})
      string(FIND "${path}" "${prefix}" pos)
      if(pos EQUAL 0)
        set(${out} ${index} PARENT_SCOPE)
        return()
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/util/*.h ${ROOT}/util/*.cpp ${ROOT}/proto/*.h ${ROOT}/proto/*.cpp
  ${ROOT}/tools/devsim/*.h ${ROOT}/tools/devsim/*.cpp
  ${ROOT}/gateway/*.h ${ROOT}/gateway/*.cpp)
set(errors "")
set(crossings "")
foreach(f ${files})
  layer_of("${f}" own)
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    layer_of("${inc}" target)
    if(target GREATER own)
      list(GET layer_names ${own} own_name)
      list(GET layer_names ${target} target_name)
      string(APPEND errors "  ${f} (${own_name}) includes ${inc} (${target_name})\n")
    endif()
    # A service's impl/ is its own: what two services share lives in
    # gateway/service/convert/. The registration of all services
    # (gateway/service/service.cpp) is in no impl/ and may include them.
    if(f MATCHES "^gateway/service/([^/]+)/impl/")
      set(own_service ${CMAKE_MATCH_1})
      if(inc MATCHES "^gateway/service/([^/]+)/impl/" AND NOT CMAKE_MATCH_1 STREQUAL own_service)
        string(APPEND crossings "  ${f} includes ${inc}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "Includes that go up a layer:\n${errors}")
endif()
if(crossings)
  message(FATAL_ERROR "Includes from one service's impl/ into another's (impl/ is private to its service; "
                      "move what several services share to gateway/service/convert/):\n${crossings}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
