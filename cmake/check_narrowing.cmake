# Fails when the service layer converts a number without a check.
# Usage: cmake -DROOT=<source dir> [-DSTAMP=<file>] -P check_narrowing.cmake
#
# A request value reaches a device whole or the request is refused: every
# narrowing from a request into a device record goes through
# gateway/service/checked.h (Narrow, Checked::Set, ...). Two checks hold the
# service layer (everything under gateway/service/) to that:
#
#  - the compiler: its sources are built with -Wconversion -Wsign-conversion
#    as errors (cmake/Narrowing.cmake), so an implicit narrowing or change of
#    sign does not build. That covers the headers of the lower layers as the
#    service layer includes them, and the arguments the device call helper
#    (device_call.h) hands to a command handler's method: it calls the method
#    itself, not through std::invoke, whose conversions a system header would
#    hide; only the generated API headers are system headers;
#  - this script: an explicit cast hides the same narrowing from the
#    compiler, so a cast may only name a type that every request number fits
#    in. Refused are
#      static_cast<T> where T is a narrow integer (int8/16/32 and their
#        unsigned forms, char, short, int, unsigned, ...), a record's
#        enumeration or field type (anything that is not on the list below),
#        decltype(...) of a field, or a template parameter;
#      C casts and functional casts to a narrow integer: (std::uint8_t)v,
#        std::uint16_t(v), int(v).
#    Allowed targets: 64-bit and size integers, floating point, bool, the
#    API's own types (qnex::...), pointers and references. A widening is
#    written as a brace initialisation (std::uint32_t{rec.Port}), which the
#    compiler refuses when it would narrow.
#
# checked.h and range.h are the only files that may narrow: they check first.
#
# A future service is caught without anybody naming it: its directory under
# gateway/service/ is scanned by this script and compiled with the warnings
# as errors from the moment it exists. Only the directories listed in
# `pending` below are spared, and only until their conversions go through
# checked.h.
set(pending
  # Not yet converted: their request values still reach the device through
  # unchecked casts. Each leaves this list, and so comes under both checks,
  # when it is converted.
)
set(exempt gateway/service/checked.h gateway/service/range.h)

# The directories spared by both checks, for cmake/Narrowing.cmake.
set(RELVANE_NARROWING_PENDING ${pending})
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
cmake_minimum_required(VERSION 3.25)

# Both lists are plain alternatives: CMake's regular expressions take few groups.
set(narrow_int "std::uint8_t|uint8_t|std::int8_t|int8_t|std::uint16_t|uint16_t|std::int16_t|int16_t|std::uint32_t|uint32_t|std::int32_t|int32_t|unsigned short int|unsigned short|short int|short|unsigned char|signed char|char8_t|char16_t|char32_t|char|wchar_t|unsigned int|signed int|unsigned|signed|int")
set(wide_ok "std::size_t|size_t|std::ptrdiff_t|ptrdiff_t|std::uint64_t|uint64_t|std::int64_t|int64_t|std::uintmax_t|std::intmax_t|std::uintptr_t|unsigned long long int|unsigned long long|long long int|long long|unsigned long int|unsigned long|long int|long|long double|double|float|bool|qnex::.*|std::string|std::string_view|.*[*&]")

function(check_file f out)
  set(found "")
  file(STRINGS ${ROOT}/${f} lines)
  set(n 0)
  set(in_block OFF)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    # Comments and literals say nothing about what the code converts.
    if(in_block)
      string(FIND "${line}" "*/" end)
      if(end EQUAL -1)
        continue()
      endif()
      math(EXPR end "${end} + 2")
      string(SUBSTRING "${line}" ${end} -1 line)
      set(in_block OFF)
    endif()
    string(REGEX REPLACE "\\\\." "" line "${line}")
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" line "${line}")
    string(REGEX REPLACE "'[^']*'" "''" line "${line}")
    string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" " " line "${line}")
    string(REGEX REPLACE "//.*$" "" line "${line}")
    string(FIND "${line}" "/*" start)
    if(NOT start EQUAL -1)
      string(SUBSTRING "${line}" 0 ${start} line)
      set(in_block ON)
    endif()

    # static_cast<T>: T must be on the list of wide targets.
    set(rest "${line}")
    while(TRUE)
      string(FIND "${rest}" "static_cast<" at)
      if(at EQUAL -1)
        break()
      endif()
      math(EXPR from "${at} + 12")
      string(SUBSTRING "${rest}" ${from} -1 rest)
      # The target type runs to the '>' that closes the opening '<'.
      string(LENGTH "${rest}" len)
      set(depth 1)
      set(i 0)
      while(i LESS len AND depth GREATER 0)
        string(SUBSTRING "${rest}" ${i} 1 c)
        if(c STREQUAL "<")
          math(EXPR depth "${depth} + 1")
        elseif(c STREQUAL ">")
          math(EXPR depth "${depth} - 1")
        endif()
        math(EXPR i "${i} + 1")
      endwhile()
      math(EXPR tlen "${i} - 1")
      string(SUBSTRING "${rest}" 0 ${tlen} type)
      string(STRIP "${type}" type)
      string(REGEX REPLACE "^const " "" type "${type}")
      string(REGEX REPLACE "[ \t]+" " " type "${type}")
      if(NOT type MATCHES "^(${wide_ok})$")
        string(APPEND found "  ${f}:${n}: static_cast<${type}>\n")
      endif()
      string(SUBSTRING "${rest}" ${i} -1 rest)
    endwhile()

    # C casts to a narrow integer: (std::uint8_t)v, (int)(v). A parameter
    # list (int) followed by a qualifier is no cast.
    string(REGEX MATCHALL "\\([ \t]*(${narrow_int})[ \t]*\\)[ \t]*[-+~!(A-Za-z0-9_][A-Za-z0-9_]*" casts "${line}")
    foreach(cast IN LISTS casts)
      if(NOT cast MATCHES "\\)[ \t]*(const|override|final|noexcept|volatile|mutable|try|requires)$")
        string(APPEND found "  ${f}:${n}: C cast ${cast}\n")
      endif()
    endforeach()

    # Functional casts to a narrow integer: std::uint16_t(v), int(v). A
    # function type (std::function<int(int)>) is no cast.
    if(line MATCHES "(^|[^<,A-Za-z0-9_:])(${narrow_int})[ \t]*\\(")
      string(REGEX MATCH "(^|[^<,A-Za-z0-9_:])(${narrow_int})[ \t]*\\(" cast "${line}")
      if(NOT line MATCHES "operator[ \t]+(${narrow_int})[ \t]*\\(")
        string(APPEND found "  ${f}:${n}: functional cast ${cast}\n")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/gateway/service/*.h ${ROOT}/gateway/service/*.cpp)
set(errors "")
foreach(f ${files})
  if(f IN_LIST exempt)
    continue()
  endif()
  set(spared OFF)
  foreach(dir ${pending})
    string(FIND "${f}" "${dir}" pos)
    if(pos EQUAL 0)
      set(spared ON)
    endif()
  endforeach()
  if(spared)
    continue()
  endif()
  check_file(${f} found)
  string(APPEND errors "${found}")
endforeach()
if(errors)
  message(FATAL_ERROR "Casts that narrow a number without a check (use gateway/service/checked.h, "
                      "or a brace initialisation for a widening):\n${errors}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
