# The build for Windows (cmake/toolchains/mingw-w64-x86_64.cmake, ./scripts/windows): one
# self-contained kald12-update.exe, and none of the parts that only Linux has.

# The C++ runtime, libgcc and the threads library linked in, so that the program is one file
# with no DLL beside it (the test windows.imports checks it).
add_link_options(-static)

# The emulated module serves Linux's usbfs through umockdev, and the benchmarks need Google
# Benchmark: neither exists for Windows.
set(KALD12_EMULATOR OFF CACHE BOOL "Build kald12-emu and its end-to-end tests (needs umockdev)")
set(KALD12_BENCHMARKS OFF CACHE BOOL "Build the benchmark programs (needs Google Benchmark)")

# Test programs are listed by running them under Wine when the tests start rather than when they
# are built, so that the build never starts Wine and the tests run in the one prefix the run made.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The command that runs a Windows program here, one word a line, for the project's scripts.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\n" wine_command)
  file(WRITE "${CMAKE_BINARY_DIR}/wine-command" "${wine_command}\n")
endif()
