# Warnings are errors on our own code. g++ 12 reports a false
# mismatched-new-delete on Asio coroutine frames at -O2.
function(relvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-mismatched-new-delete -Wno-missing-field-initializers)
endfunction()
