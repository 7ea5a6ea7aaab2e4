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

# Where tests keep their files, in the build folder: set here, in the top folder's scope, so that every folder's
# tests see it (a test registered where it was unset wrote at /, shared by every build folder of the machine).
set(ZPKG_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/testwork)
# Where the stand-ins for vendor libraries are built, each in a folder of its own, out of bin/: that folder holds
# what the package is made from, and CMake makes every output folder when it configures, built or not.
set(ZPKG_STANDIN_DIR ${CMAKE_BINARY_DIR}/standins)

# Shared runs of test executables (zpkg_add_gtest), where they keep their cases' results, and how long one shared
# process may take before its cases run alone (one case's time-out).
get_filename_component(ZPKG_GTEST_RUN ${CMAKE_CURRENT_LIST_DIR}/../test_support/zpkg-gtest-run ABSOLUTE)
set(ZPKG_GTEST_RUN_DIR ${ZPKG_TEST_WORK_DIR}/gtest_runs)
if(NOT DEFINED ZPKG_GTEST_SHARED_DEADLINE)
  set(ZPKG_GTEST_SHARED_DEADLINE 600)
endif()

# The plain build optimises what it ships. The code only tests run (the cases, the simulations and stand-ins of
# test_support) is not shipped, and optimised it took twice as long to build: built as it is written, with line
# tables, which still name the file and line of a failure's stack.
set(ZPKG_TEST_CODE_OPTIONS "")
if(NOT ZPKG_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(ZPKG_TEST_CODE_OPTIONS -O0 -g1)
endif()

# What a test that is a script starts with: every signal at its default, as the test executables start themselves
# again (test_support/gtest_main). A test run started as a background job of a script inherits SIGINT and SIGQUIT
# ignored, which the package and what it runs keep ignoring, and a shell cannot set back what it was started with
# ignored.
set(ZPKG_DEFAULT_SIGNALS env --default-signal)

add_custom_target(zpkg_threaded_tests)
# The deliverables themselves, and (added below) the tests that run them.
add_custom_target(zpkg_deliverable_tests)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL add_dependencies zpkg_deliverable_tests
  ${ZPKG_DELIVERABLES})

# zpkg_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>] [WHOLE_SHUFFLED]
#                [PARTS <n> | PROCESS_PER_CASE])
# One GoogleTest executable whose cases CTest lists one by one, each a test of its own under its own name. The
# cases run in one process, the test <name>.SharedRun, that each case's test waits for and then reads its result
# from (test_support/zpkg-gtest-run): a process per case paid the sanitizer runtime's start-up thousands of times.
# A case that failed there, or that a shared run which did not end whole (crash, hang, sanitizer report at the
# exit) left without a result, runs again alone and that run counts; so does a case selected without its shared
# run (ctest -R <case>).
# PARTS <n> runs the cases in n processes side by side, for an executable whose cases wait more than they compute
# (CTest counts the shared run as one job: counted as n, it waited for n free jobs behind every shorter test, and
# ended the run last). PROCESS_PER_CASE keeps a process per case, for an executable whose cases are long
# (they run the package, servers, namespaces, time-outs): their start-up does not matter, and one process would
# take as long as all of them together where CTest runs them side by side.
# Cases that share a process in a fixed order can hide a case that only passes after another: WHOLE_SHUFFLED adds
# one more test that runs every case in one process, twice, each time in a new random order (the seed is printed).
# Worth its time only for an executable that runs whole in a few seconds.
function(zpkg_add_gtest name)
  cmake_parse_arguments(ARG "WHOLE_SHUFFLED;PROCESS_PER_CASE" "PARTS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_PARTS)
    set(ARG_PARTS 1)
  elseif(ARG_PROCESS_PER_CASE)
    message(FATAL_ERROR "zpkg_add_gtest(${name}): PARTS and PROCESS_PER_CASE exclude each other")
  endif()
  if(ARG_PROCESS_PER_CASE)
    set(ARG_PARTS 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zpkg_test_support GTest::gmock zpkg_gtest_main)
  # A test file spends most of its build reading GoogleTest, GoogleMock and the headers of what it tests, and
  # instantiating their templates: the files of one executable are built as one unit, so that this is paid once.
  # Their file-local helpers therefore share one namespace and need names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  # A fixture in a file's anonymous namespace is the base of its cases' classes, which GCC takes for a header's
  # type leaking into other units once the file is included in the unit's source.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  target_compile_options(${name} PRIVATE ${ZPKG_TEST_CODE_OPTIONS})
  if(ZPKG_SANITIZE STREQUAL "address")
    # The cases themselves are built with AddressSanitizer alone. UBSan in a test's own file checks GoogleTest's
    # matcher and mock templates rather than this project's code, and costs up to a third of a test file's build;
    # the libraries, executables and simulations the cases run keep both checkers.
    # For the same reason the cases' own frames are not checked for use after scope: in a test file those scopes
    # are GoogleTest's assertion and matcher temporaries, by the thousand, and instrumenting them was an eighth of
    # the file's build. Every frame of the code the cases run still is.
    # Their memory accesses are checked through the runtime's calls rather than inline code: the checks are the same,
    # the file builds in a tenth less time, and the cases themselves spend little of a test's time.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope
      --param=asan-instrumentation-with-call-threshold=0)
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
    "cmake_language(DEFER CALL zpkg_list_gtest [[${name}]] [[${labels}]] [[${ARG_WHOLE_SHUFFLED}]] [[${ARG_PARTS}]])")
endfunction()

function(zpkg_list_gtest name label whole_shuffled parts)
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
  if(parts EQUAL 0)
    gtest_discover_tests(${name}
      NO_PRETTY_VALUES NO_PRETTY_TYPES
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${label}" TIMEOUT 600)
  else()
    # The discovery lists the cases through the target's emulator, read here: each case's test is then
    # zpkg-gtest-run reading the shared run's result. Cleared at once, so that nothing else starts the executable
    # through it. The cases wait for the shared run (DEPENDS) without needing it: selected alone, a case runs alone.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ZPKG_GTEST_RUN} case ${ZPKG_GTEST_RUN_DIR})
    gtest_discover_tests(${name}
      NO_PRETTY_VALUES NO_PRETTY_TYPES
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${label}" TIMEOUT 600 DEPENDS ${name}.SharedRun)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "")
    add_test(NAME ${name}.SharedRun
      COMMAND ${ZPKG_GTEST_RUN} share ${ZPKG_GTEST_RUN_DIR} ${ZPKG_GTEST_SHARED_DEADLINE} ${parts}
              $<TARGET_FILE:${name}>)
    # Started before the single cases, which wait for it, on a fresh build folder that has no measured times yet.
    math(EXPR shared_timeout "${ZPKG_GTEST_SHARED_DEADLINE} + 60")
    set_tests_properties(${name}.SharedRun PROPERTIES
      LABELS "${label}" TIMEOUT ${shared_timeout} COST 1000)
  endif()
  # The order of the cases does not depend on the sanitizer: the build with every test checks it, once.
  if(whole_shuffled AND ZPKG_TESTS STREQUAL "all")
    add_test(NAME ${name}.AllCasesInOneProcessShuffled
      COMMAND ${name} --gtest_shuffle --gtest_repeat=2)
    set_tests_properties(${name}.AllCasesInOneProcessShuffled PROPERTIES LABELS "${label}" TIMEOUT 600)
  endif()
endfunction()
