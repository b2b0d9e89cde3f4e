# Cross-building for 64-bit Windows on Debian with mingw-w64 (Debian: g++-mingw-w64-x86-64).
# The -posix compilers: <thread>, which the program's pause uses, needs their threads model.
# KALD12_WINDOWS_PREFIX names the folder where libusb was installed for Windows
# (./scripts/windows builds it there); its pkg-config file is found there and nowhere else, so
# that the build can never pick up the host's libusb.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(toolchain_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${toolchain_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${toolchain_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${toolchain_triplet}-windres)

set(KALD12_WINDOWS_PREFIX "$ENV{KALD12_WINDOWS_PREFIX}" CACHE PATH
    "Folder where libusb for Windows is installed (include/, lib/pkgconfig/)")
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALD12_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_triplet} ${KALD12_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KALD12_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${KALD12_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# The tests run the Windows programs under Wine. Debian installs its loader here, off PATH; the
# path is absolute because test discovery runs it from wherever the build is. The Wine prefix
# lives in the build folder, never in the user's home, and Wine's own messages stay quiet.
set(KALD12_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "Wine's loader for 64-bit programs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" WINEDEBUG=-all ${KALD12_WINE})
