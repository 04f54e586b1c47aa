# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler, against the arm64
# libraries that dpkg's multiarch installs beside the host's (liblz4-dev:arm64 and the
# like, under /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu). Programs
# built here run under qemu-user (scripts/cross-aarch64.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config reads the arm64 package files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run through the emulator: gtest's discovery at test time and ctest. It
# takes the loader, libc and libstdc++ from the arm64 packages (libc6:arm64 and
# libstdc++6:arm64), not from the cross compiler's tree under /usr/aarch64-linux-gnu:
# the libraries the tests link pull libc6:arm64 in, and a loader from one build of
# glibc with the libc of another (as `-L /usr/aarch64-linux-gnu` gives) hangs.
find_program(TARQ_QEMU_AARCH64 qemu-aarch64)
if(TARQ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARQ_QEMU_AARCH64})
endif()
