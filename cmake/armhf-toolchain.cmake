# The unit's board: 32-bit ARM Linux (Debian armhf), built with Debian's cross
# compiler against the armhf -dev packages installed beside the native ones
# (multiarch, `scripts/install-deps --target`). Test programs run under
# qemu-user, so gtest_discover_tests and ctest work on the PC.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ZEM_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZEM_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEM_TARGET_TRIPLET}-g++)

# The board traps a misaligned floating-point or double-word access (SIGBUS),
# and qemu-user does too: a cast that raises the alignment of a byte pointer
# (a record read from the wire, say) is an error of this build.
#
# Pi 2 (Cortex-A7) and Pi 3 (Cortex-A53) both have NEON with VFPv4; Debian's
# armhf default (VFPv3-D16, no NEON) would turn the vector code of the text
# blending into plain ARM. Stack protector and full RELRO as Debian hardens.
set(ZEM_TARGET_FLAGS "-Wcast-align -mfpu=neon-vfpv4 -fstack-protector-strong")
set(CMAKE_C_FLAGS_INIT "${ZEM_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZEM_TARGET_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,relro -Wl,-z,now")

# Multiarch: the armhf libraries and headers live under /usr itself
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf), the C
# library of the cross compiler under /usr/arm-linux-gnueabihf. Programs
# (pkg-config, the emulator) are the host's; libraries, headers and package
# configurations are looked up in the armhf directories only.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEM_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# GoogleTest's CMake package (prebuilt static libraries in libgtest-dev:armhf).
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${ZEM_TARGET_TRIPLET}/cmake)
# Never pick up the host's x86-64 libraries by accident.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads only the armhf .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEM_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The armhf programs run under qemu-user; the dynamic loader and the libraries
# are found through the multiarch paths of the host.
find_program(ZEM_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(ZEM_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEM_QEMU_ARM})
endif()
