# The 32-bit ARM boards (ARMv7, hard-float ABI) with Debian's cross compiler
# and the armhf multiarch packages installed beside the native ones:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Test programs, and test discovery at build time, run under qemu-arm
# (user-mode emulation: no binfmt registration is needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch keeps the armhf libraries in /usr/lib/arm-linux-gnueabihf and
# their headers in /usr/include: the root of the search is the host's own,
# narrowed to the armhf folders by CMAKE_LIBRARY_ARCHITECTURE. Header-only
# packages (nlohmann-json) come from the shared /usr/share.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the armhf .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The emulator takes the armhf loader and libraries from the host's own
# multiarch folders (/lib/ld-linux-armhf.so.3, /lib/arm-linux-gnueabihf),
# where the packages the programs link put them. Not from
# /usr/arm-linux-gnueabihf: that loader belongs to the cross compiler's C
# library, a separate package whose version lags the multiarch one, and a
# loader of one build with the libc.so.6 of another crashes at the first
# thread. "-L /" also keeps a prefix left by a binfmt package out of the way.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# g++ notes that passing some aggregates changed with GCC 7.1 on ARM: it
# matters only when mixing objects from such old compilers, never here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
