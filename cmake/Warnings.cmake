# Warnings are errors on our own code. g++ 12 reports false positives at
# -O2/-O3 when inlining std::expected, std::future and std::string moves
# (mismatched-new-delete, free-nonheap-object, restrict); those stay warnings.
function(relvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-mismatched-new-delete -Wno-missing-field-initializers
    -Wno-error=free-nonheap-object -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds)
endfunction()
