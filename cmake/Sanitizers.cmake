# A sanitizer's suppressions (of what is not ours) built into every program of its build: they
# hold whether ctest, a test or a developer starts the program, without *SAN_OPTIONS.
# tests/sanitizers/<kind>.supp stays the one list; a change to it configures the build again.
function(tshb_built_in_suppressions kind)
  set(list ${PROJECT_SOURCE_DIR}/tests/sanitizers/${kind}.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(READ ${list} TSHB_SUPPRESSIONS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${kind}_defaults.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/${kind}_defaults.cpp @ONLY)
  add_library(tshb_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/${kind}_defaults.cpp)
endfunction()

if(TSHB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  tshb_built_in_suppressions(lsan) # the leak checker's
elseif(TSHB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  tshb_built_in_suppressions(tsan) # the race detector's
elseif(NOT TSHB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TSHB_SANITIZE must be empty, address or thread")
endif()

# Links the sanitizer build's defaults into every program made in dir and below it; called once
# at the end of the top-level CMakeLists.txt, when every program is known.
function(tshb_sanitizer_defaults dir)
  if(NOT TARGET tshb_sanitizer_defaults)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE tshb_sanitizer_defaults)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tshb_sanitizer_defaults(${subdir})
  endforeach()
endfunction()
