# Builds for hunting memory and undefined-behaviour faults. Both options are for test builds; a
# release is built without them.

option(KALD12_SANITIZE
       "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer; any finding ends the process"
       OFF)
if(KALD12_SANITIZE)
  # -fno-sanitize-recover: an undefined operation stops the run instead of scrolling past, so a
  # test or a fuzz run cannot pass over it.
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_compile_options(${sanitizer_flags})
  add_link_options(${sanitizer_flags})
endif()

option(KALD12_FUZZ "Build the libFuzzer targets under tests/fuzz (clang only)" OFF)
if(KALD12_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KALD12_FUZZ needs clang (libFuzzer); configure with "
                        "-DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT KALD12_SANITIZE)
    message(FATAL_ERROR "KALD12_FUZZ needs KALD12_SANITIZE: a fuzzer without the sanitizers "
                        "misses the faults it is run for")
  endif()
  # Which of the program's own code the fuzz targets instrument for coverage is set in
  # tests/fuzz: the program's, not the stand-ins' and the judges'.
endif()
