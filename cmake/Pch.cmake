# Precompiled headers (cmake/pch/): a fresh build parses the standard library and GoogleTest once
# instead of once per source. tshb_core has one; the test programs and their support libraries
# share another, compiled once beside the tests' main(). On by default in the sanitizer builds;
# scripts/package turns them on for the package's build.
# Not in the -Werror build: GCC 12 keeps no `#pragma GCC diagnostic` of a header in a precompiled
# header, so libstdc++'s own silencing of -Warray-bounds in std::string is lost, and -O2 -Werror
# fails on sound code. That build, without them, also checks that every source includes what it
# uses. Nor through a compiler launcher: ccache caches no source compiled with a precompiled
# header (unless its sloppiness allows it), and a cached build gains nothing from them.
if(NOT TSHB_SANITIZE STREQUAL "" AND NOT CMAKE_CXX_COMPILER_LAUNCHER
   AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  set(tshb_pch_default ON)
else()
  set(tshb_pch_default OFF)
endif()
option(TSHB_PCH "Precompiled headers (by default in a sanitizer build without a launcher)"
       ${tshb_pch_default})

# The warnings libstdc++ silences in its own code (char_traits.h), which a precompiled header
# unmasks: off where one is used. The build without them still warns of them in our code.
set(tshb_pch_unmasked -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)

# tshb_pch(<target> <header of cmake/pch>): the target's own precompiled header.
function(tshb_pch target header)
  if(TSHB_PCH)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${header})
    target_compile_options(${target} PRIVATE ${tshb_pch_unmasked})
  endif()
endfunction()

# tshb_pch_reuse(<target> <from>): the precompiled header of target <from>, compiled with the
# same options (the same warnings and sanitizers; other macros that its headers do not use may
# differ).
function(tshb_pch_reuse target from)
  if(TSHB_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
    target_compile_options(${target} PRIVATE ${tshb_pch_unmasked})
  endif()
endfunction()
