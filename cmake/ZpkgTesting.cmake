find_package(GTest REQUIRED)
include(GoogleTest)

# Which tests a build folder builds and lists. The test command builds the tree once with every test
# (AddressSanitizer), and then only what its other suites run:
#   all           every test;
#   deliverables  the tests that run a deliverable from outside (a test executable that depends on one of
#                 ZPKG_DELIVERABLES) and the end-to-end tests (label e2e): target zpkg_deliverable_tests;
#   threaded      the tests of the parts that run on several threads (label threaded): target zpkg_threaded_tests.
# A test left out is not listed at all, so CTest never reports it as not built.
set(ZPKG_TESTS all CACHE STRING "Tests this build folder builds and lists: all, deliverables or threaded")
set_property(CACHE ZPKG_TESTS PROPERTY STRINGS all deliverables threaded)
if(NOT ZPKG_TESTS MATCHES "^(all|deliverables|threaded)$")
  message(FATAL_ERROR "ZPKG_TESTS must be all, deliverables or threaded, got '${ZPKG_TESTS}'")
endif()
# What the package ships, and the build's own tools beside it in bin/.
set(ZPKG_DELIVERABLES Parcelon Drivesmith hollin parcelon-pack wexoipmi-raw)

add_custom_target(zpkg_threaded_tests)
# The deliverables themselves, and (added below) the tests that run them.
add_custom_target(zpkg_deliverable_tests)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL add_dependencies zpkg_deliverable_tests
  ${ZPKG_DELIVERABLES})

# zpkg_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>] [WHOLE_SHUFFLED])
# One GoogleTest executable whose cases CTest lists one by one. Each case then runs in a process of its own, which
# hides a case that only passes in a fresh process: WHOLE_SHUFFLED adds one more test that runs every case in one
# process, twice, each time in a new random order (the seed is printed). Worth its time only for an executable
# that runs whole in a few seconds.
function(zpkg_add_gtest name)
  cmake_parse_arguments(ARG "WHOLE_SHUFFLED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zpkg_test_support GTest::gmock GTest::gtest_main)
  if(ZPKG_SANITIZE STREQUAL "address")
    # The cases themselves are built with AddressSanitizer alone. UBSan in a test's own file checks GoogleTest's
    # matcher and mock templates rather than this project's code, and costs up to a third of a test file's build;
    # the libraries, executables and simulations the cases run keep both checkers.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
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
  # Listed once the folder's CMakeLists.txt has been read: whether the executable runs a deliverable shows in
  # the add_dependencies() that come after this call.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL zpkg_list_gtest [[${name}]] [[${labels}]] [[${ARG_WHOLE_SHUFFLED}]])")
endfunction()

function(zpkg_list_gtest name label whole_shuffled)
  if(label STREQUAL "threaded")
    add_dependencies(zpkg_threaded_tests ${name})
  endif()
  get_target_property(needs ${name} MANUALLY_ADDED_DEPENDENCIES)
  set(runs_deliverable FALSE)
  foreach(target IN LISTS needs)
    if(target IN_LIST ZPKG_DELIVERABLES)
      set(runs_deliverable TRUE)
    endif()
  endforeach()
  if(runs_deliverable OR label STREQUAL "e2e")
    add_dependencies(zpkg_deliverable_tests ${name})
  endif()

  if(ZPKG_TESTS STREQUAL "deliverables" AND NOT (runs_deliverable OR label STREQUAL "e2e"))
    return()
  elseif(ZPKG_TESTS STREQUAL "threaded" AND NOT label STREQUAL "threaded")
    return()
  endif()
  # A parameterised case is listed under the name its generator gives it, never with its printed parameter: that
  # print can hold raw bytes and heap addresses, so the test's name would change from build to build.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${label}" TIMEOUT 600)
  # The order of the cases does not depend on the sanitizer: the build with every test checks it, once.
  if(whole_shuffled AND ZPKG_TESTS STREQUAL "all")
    add_test(NAME ${name}.AllCasesInOneProcessShuffled
      COMMAND ${name} --gtest_shuffle --gtest_repeat=2)
    set_tests_properties(${name}.AllCasesInOneProcessShuffled PROPERTIES LABELS "${label}" TIMEOUT 600)
  endif()
endfunction()
