# Compiles go through ccache when it is installed (scripts/install-deps --ci),
# for the builds a machine repeats. A cached object is only ever the one the
# same compiler made from the same preprocessed input and flags: a failed
# compile (a warning under ZEM_WERROR among them) is never stored, and the
# warnings of a stored one are shown again on every hit.
option(ZEM_CCACHE "Compile through ccache when it is installed" ON)
if(ZEM_CCACHE)
  find_program(ZEM_CCACHE_PROGRAM ccache)
  if(ZEM_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${ZEM_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ZEM_CCACHE_PROGRAM})
  endif()
endif()

# Sources are named relative to the tree in what the compiler writes
# (__FILE__, debugging information): two checkouts in different places give
# the same binaries, so the unit's package is reproducible from any checkout.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
