find_package(GTest REQUIRED)
include(GoogleTest)

# zpkg_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>])
# One GoogleTest executable whose cases CTest lists one by one.
function(zpkg_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zpkg_test_support GTest::gmock GTest::gtest_main)
  # One label per executable: CMake 3.25's test discovery writes the properties out word by word, so a second
  # label would read as the name of another property (and the time-out after it would be lost).
  set(labels unit)
  if(ARG_LABELS)
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "zpkg_add_gtest(${name}): one label only, got ${ARG_LABELS}")
    endif()
    set(labels ${ARG_LABELS})
  endif()
  # A parameterised case is listed under the name its generator gives it, never with its printed parameter: that
  # print can hold raw bytes and heap addresses, so the test's name would change from build to build.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT 600)
  # Executables labelled "threaded" test code that runs on several threads; the ThreadSanitizer suite builds
  # them alone (target zpkg_threaded_tests) and runs their tests (ctest -L threaded).
  if("threaded" IN_LIST ARG_LABELS)
    if(NOT TARGET zpkg_threaded_tests)
      add_custom_target(zpkg_threaded_tests)
    endif()
    add_dependencies(zpkg_threaded_tests ${name})
  endif()
endfunction()
