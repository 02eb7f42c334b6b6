# Cross-building for 64-bit Arm (a Raspberry Pi 3, 4 or 5 running a 64-bit system) on a Debian
# machine with crossbuild-essential-arm64 and the libraries' arm64 -dev packages installed beside
# its own (multiarch), as tools/check-arm64.sh does:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# The arm64 libraries' .pc files, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Programs (the compilers' helpers, help2man) are the machine's; libraries and headers the
# arm64 ones multiarch puts beside them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
