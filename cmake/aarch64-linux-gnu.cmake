# Cross build for 64-bit ARM Linux with Debian's cross toolchain and the arm64
# multiarch packages (scripts/test-arm64.sh installs them):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs built here run on an x86-64 host through qemu-user: CTest and
# gtest_discover_tests start them through CMAKE_CROSSCOMPILING_EMULATOR.
# qemu-aarch64 runs without -L: libc6:arm64 provides the loader at its usual
# place, and qemu's own prefix paired with the system's arm64 libc hangs
# threaded programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(BRENMOOR_QEMU_AARCH64 qemu-aarch64)
if(BRENMOOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRENMOOR_QEMU_AARCH64})
endif()

# pkg-config reads the arm64 multiarch .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and headers from the multiarch folders; programs (python3,
# openssl, nm of the cross binutils) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_NM aarch64-linux-gnu-nm)
