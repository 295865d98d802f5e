# The harness the build checks' tests share. Each case is a small tree holding
# the check's script (cmake/${CHECK_SCRIPT}, copied from ROOT) and one file at
# `path` holding `code`; the script runs over the tree and must fail (expect =
# FAIL, with `needle` in its output) or pass (expect = PASS). When `spare` is
# set, the tree's copy of the script lists that directory as still pending.
# Include it with CHECK_SCRIPT, ROOT and WORK set; end with report_checks().

set(failures "")

function(expect_check name path code expect needle)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/cmake)
  file(READ ${ROOT}/cmake/${CHECK_SCRIPT} script)
  if(DEFINED spare)
    string(REPLACE "set(pending\n" "set(pending\n  ${spare}\n" script "${script}")
  endif()
  file(WRITE ${tree}/cmake/${CHECK_SCRIPT} "${script}")
  file(WRITE ${tree}/${path} "${code}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${tree}/cmake/${CHECK_SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "FAIL")
    string(FIND "${err}" "${needle}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}  ${name}: expected a refusal naming '${needle}', got rc=${rc}:\n${err}\n" PARENT_SCOPE)
    endif()
  elseif(NOT rc EQUAL 0)
    set(failures "${failures}  ${name}: expected no refusal, got:\n${err}\n" PARENT_SCOPE)
  endif()
endfunction()

macro(report_checks)
  file(REMOVE_RECURSE ${WORK})
  if(failures)
    message(FATAL_ERROR "${CHECK_SCRIPT}:\n${failures}")
  endif()
  message(STATUS "${CHECK_SCRIPT}: all cases as expected")
endmacro()
