# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Libraries and headers come only from the mingw-w64 tree and from the
# dependencies that scripts/setup-windows.sh builds into .deps/mingw; programs
# are the build machine's. Tests run under Wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMBREL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBREL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBREL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBREL_MINGW_TRIPLET}-windres)

get_filename_component(OMBREL_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT OMBREL_MINGW_DEPS_DIR)
  set(OMBREL_MINGW_DEPS_DIR "${OMBREL_SOURCE_ROOT}/.deps/mingw")
endif()
# Passed on to the test projects that try_compile makes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBREL_MINGW_DEPS_DIR)

set(CMAKE_FIND_ROOT_PATH "/usr/${OMBREL_MINGW_TRIPLET}" "${OMBREL_MINGW_DEPS_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Package configuration files of the build machine describe Linux libraries.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static .exe needs only KERNEL32 and msvcrt: no mingw runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test binaries run under Wine, in a prefix of the build folder's own. The
# test binary always writes to its output, so a start of it that wrote nothing
# was Wine's failure and is made again (scripts/wine-run.sh); other programs
# (the installer test's msiexec) run once, through the plain runner.
set(OMBREL_WINE_RUNNER
    "${OMBREL_SOURCE_ROOT}/scripts/wine-run.sh" "--prefix" "${CMAKE_BINARY_DIR}/wine-prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBREL_WINE_RUNNER} "--expect-output")
