# Cross build for AArch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu):
#   scripts/install-deps.sh --aarch64
#   cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DORVANTIS_BUILD_BENCH=OFF
# The arm64 libraries are Debian's multiarch packages in /usr/lib/aarch64-linux-gnu, which the cross compiler
# searches by itself; those that cannot be installed beside their native builds are unpacked into
# ORVANTIS_AARCH64_ROOT (default .deps/aarch64 in the source tree). The host's protoc and flatc generate code.
# Tests run under qemu-user: CTest and gtest_discover_tests start every test program through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The toolchain file is read again for every try_compile, where CMAKE_SOURCE_DIR is another directory: the default
# is taken from this file's own place.
get_filename_component(orvantisAarch64DefaultRoot "${CMAKE_CURRENT_LIST_DIR}/../.deps/aarch64" ABSOLUTE)
set(ORVANTIS_AARCH64_ROOT "${orvantisAarch64DefaultRoot}" CACHE PATH
    "Directory into which scripts/install-deps.sh --aarch64 unpacks the arm64 packages that multiarch cannot hold")
set(orvantisAarch64Lib "${ORVANTIS_AARCH64_ROOT}/usr/lib/aarch64-linux-gnu")

# Searched before the system directories, so that XNNPACK, pthreadpool and cpuinfo resolve to their arm64 builds,
# headers included (the native ones in /usr/include would do today, but need not match).
list(APPEND CMAKE_PREFIX_PATH "${ORVANTIS_AARCH64_ROOT}/usr")
set(CMAKE_C_FLAGS_INIT "-isystem ${ORVANTIS_AARCH64_ROOT}/usr/include")
# -Wno-psabi: GCC notes on every struct passed by value that GCC 10.1 changed how C++17 passes it on AArch64; all
# of this build is compiled by one compiler, so the note only hides real warnings.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ORVANTIS_AARCH64_ROOT}/usr/include -Wno-psabi")
# libXNNPACK.so needs libpthreadpool.so.0 and libcpuinfo.so.0 from the same place.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${orvantisAarch64Lib}")
endforeach()

# No CMAKE_FIND_ROOT_PATH: the arm64 libraries live in the host's own tree, so find_program finds the host's protoc
# and flatc, and find_library and find_package look in lib/aarch64-linux-gnu (CMAKE_LIBRARY_ARCHITECTURE).

# qemu-user finds the arm64 dynamic loader and libc of libc6:arm64 in /lib/aarch64-linux-gnu; the unpacked
# libraries come from LD_LIBRARY_PATH, which -E sets for the emulated program only.
find_program(ORVANTIS_QEMU_AARCH64 qemu-aarch64)
if(ORVANTIS_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ORVANTIS_QEMU_AARCH64};-E;LD_LIBRARY_PATH=${orvantisAarch64Lib}")
endif()
