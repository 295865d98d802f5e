# The service layer turns request values into device records: a narrowing
# there that goes unchecked sends the device another value than the client
# named. Its sources (gateway/service/, but the directories that
# cmake/check_narrowing.cmake still lists as pending) are compiled with the
# implicit conversions that can lose a value as errors, and the script
# refuses the explicit casts that would hide one. Headers of the lower layers
# and the generated API are checked as they are included; the generated code
# is a system include and stays out of it.
include(${CMAKE_SOURCE_DIR}/cmake/check_narrowing.cmake)

# Splits the RPC layer's sources into those compiled with the checks (out
# variable `checked`) and the rest (`plain`). The checked ones build as a
# library of their own with the checks as its options, not as options of each
# file, so that they can be compiled in batches like the rest.
set(RELVANE_NARROWING_OPTIONS -Wconversion -Wsign-conversion -Werror=conversion -Werror=sign-conversion)
function(relvane_narrowing_split sources checked plain)
  set(in)
  set(out)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(spared ON)
    if(rel MATCHES "^gateway/service/")
      set(spared OFF)
      foreach(dir ${RELVANE_NARROWING_PENDING})
        string(FIND "${rel}" "${dir}" pos)
        if(pos EQUAL 0)
          set(spared ON)
        endif()
      endforeach()
    endif()
    if(spared)
      list(APPEND out ${src})
    else()
      list(APPEND in ${src})
    endif()
  endforeach()
  set(${checked} ${in} PARENT_SCOPE)
  set(${plain} ${out} PARENT_SCOPE)
endfunction()

# The cast check runs whenever a file of the service layer or the script
# changes; the RPC library depends on it.
file(GLOB_RECURSE RELVANE_SERVICE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/gateway/service/*.h ${CMAKE_SOURCE_DIR}/gateway/service/*.cpp)
set(RELVANE_NARROWING_STAMP ${CMAKE_BINARY_DIR}/narrowing.stamp)
add_custom_command(
  OUTPUT ${RELVANE_NARROWING_STAMP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${RELVANE_NARROWING_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_narrowing.cmake
  DEPENDS ${RELVANE_SERVICE_FILES} ${CMAKE_SOURCE_DIR}/cmake/check_narrowing.cmake
  COMMENT "Checking the service layer for unchecked narrowing casts")
add_custom_target(relvane_narrowing DEPENDS ${RELVANE_NARROWING_STAMP})
