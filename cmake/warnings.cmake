# Project warning set; ZEM_WERROR (on in CI) turns them into errors.
# -Wshadow=local is GCC's; clang (the fuzz build) knows only the wider -Wshadow.
function(zem_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                         -Wno-format-nonliteral $<$<BOOL:${ZEM_WERROR}>:-Werror>)
endfunction()
