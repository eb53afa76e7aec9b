# Outside libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEMDEPS REQUIRED IMPORTED_TARGET libpng freetype2 opus alsa libusb-1.0 glib-2.0 fftw3)
add_library(zem_deps INTERFACE)
target_link_libraries(zem_deps INTERFACE PkgConfig::ZEMDEPS)
