# Warnings for the project's own targets; call tshb_warnings(<target>).
function(tshb_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
  if(TSHB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
