# The usual hardening of a release: fortified C library calls, stack protection, a
# position-independent executable and a read-only relocation table bound at start. The test
# hardening.binary checks the built program for each of them.

option(KALD12_HARDENING "Build with the usual hardening flags" ON)
if(KALD12_HARDENING AND NOT KALD12_SANITIZE AND WIN32)
  # The counterpart for Windows programs: address-space layout randomisation with 64-bit
  # entropy (--dynamicbase, --high-entropy-va), data execution prevention (--nxcompat), and the
  # stack protector and fortified calls of mingw-w64's libssp, which GCC links when the stack
  # protector is on at the link. The test windows.pe_hardening checks the built program.
  add_compile_options(-U_FORTIFY_SOURCE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va
                   -Wl,--nxcompat)
elseif(KALD12_HARDENING AND NOT KALD12_SANITIZE)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # _FORTIFY_SOURCE needs an optimised build (glibc warns otherwise, and warnings are errors
  # here); -U first, since some compilers predefine a lower level.
  add_compile_options(-U_FORTIFY_SOURCE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>
                      -fstack-protector-strong -fstack-clash-protection -D_GLIBCXX_ASSERTIONS)
  check_cxx_compiler_flag(-fcf-protection=full KALD12_HAS_CF_PROTECTION)
  if(KALD12_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection=full)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
