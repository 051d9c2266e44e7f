if(TSHB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The leak checker's suppressions (leaks of libraries that are not ours) built into every
  # program: they hold whether ctest, a test or a developer starts it, without LSAN_OPTIONS.
  # tests/sanitizers/lsan.supp stays the one list; a change to it configures the build again.
  set(TSHB_LSAN_LIST ${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TSHB_LSAN_LIST})
  file(READ ${TSHB_LSAN_LIST} TSHB_LSAN_SUPPRESSIONS)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lsan_defaults.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/lsan_defaults.cpp @ONLY)
  add_library(tshb_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/lsan_defaults.cpp)
elseif(TSHB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The same for the race detector: tests/sanitizers/tsan.supp built into every program.
  set(TSHB_TSAN_LIST ${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TSHB_TSAN_LIST})
  file(READ ${TSHB_TSAN_LIST} TSHB_TSAN_SUPPRESSIONS)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/tsan_defaults.cpp @ONLY)
  add_library(tshb_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/tsan_defaults.cpp)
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
