# Sanitizer builds for CI: ZEM_SANITIZE=address (ASan+UBSan) or thread (TSan).
# GCC's "undefined" leaves out float-cast-overflow (an out-of-range float to
# int conversion), so it is named as well.
if(ZEM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(ZEM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZEM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEM_SANITIZE must be '', 'address' or 'thread'")
endif()

# Fuzz builds instrument every object for coverage; the fuzz targets add the
# libFuzzer main themselves.
if(ZEM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
