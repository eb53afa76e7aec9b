# Project warning set; ZEM_WERROR (on in CI) turns them into errors.
function(zem_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral
                         $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                         $<$<BOOL:${ZEM_WERROR}>:-Werror>)
endfunction()
