# ccache with paths made relative to the checkout's parent, so that a fresh
# clone of the repository in another folder still hits the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  get_filename_component(RELVANE_CHECKOUT_PARENT ${CMAKE_SOURCE_DIR} DIRECTORY)
  # No sloppiness about the times of included files: ccache then refuses to
  # remember a compile during which a header changed (an edit in the middle
  # of a build), which it would otherwise store under the header's old
  # contents and hand to every later build of those contents.
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${RELVANE_CHECKOUT_PARENT} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
