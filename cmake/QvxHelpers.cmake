# Small helpers shared by every folder of the project.

# Warnings and floating-point rules for one target: warnings on and clean,
# no contraction of a*b+c into fused multiply-adds (results must not depend
# on the board), never fast-math. QVX_SANITIZE adds the address and
# undefined-behaviour sanitizers, QVX_SANITIZE_THREAD the thread sanitizer
# (the two cannot share one build). QVX_BUILD_FUZZ instruments the code for
# libFuzzer, with the address and undefined-behaviour sanitizers on and every
# report fatal, so that the fuzzer stops at the first one; with QVX_SANITIZE
# beside it the same tree builds the unit tests too, which link without
# libFuzzer (the address sanitizer's run-time takes the coverage callbacks).
function(qvx_target_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wformat=2
    -ffp-contract=off -fno-fast-math)
  # clang knows only the plain -Wshadow, which also flags every constructor
  # parameter named like its member.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(QVX_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(QVX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(QVX_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# Builds the targets for size in an optimised tree (-O2 or -O3), and leaves
# other trees (debug, the sanitizers' -O1) at their own level: for code
# that mostly waits, whose pages weigh more on a board than its speed.
function(qvx_build_for_size)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  if(CMAKE_CXX_FLAGS_${_config} MATCHES "-O[23]")
    foreach(_t ${ARGN})
      target_compile_options(${_t} PRIVATE -Os)
    endforeach()
  endif()
endfunction()

# Test code (the test executables and their fixtures) of an optimised tree
# is compiled at -Og: in less time than at -O3, for code whose speed matters
# little; the libraries and programs it tests keep the tree's own
# optimisation. At -Og GCC's maybe-uninitialized analysis reports falsely
# (inside libstdc++'s std::stop_source, for one), so test code goes without it.
function(qvx_test_code_options target)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  if(CMAKE_CXX_FLAGS_${_config} MATCHES "-O[2-3s]")
    target_compile_options(${target} PRIVATE -Og)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# Adds a program folder when it exists, so a program joins the build with one line.
macro(qvx_add_program_dir dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# Adds the sources of a package folder (every .cpp beside the CMakeLists
# except main.cpp) to an existing library target.
function(qvx_package_sources target)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  target_sources(${target} PRIVATE ${_srcs})
endfunction()

# Whether tests can run in a network namespace of their own
# (tests/support/private-loopback): then those that need a fixed loopback
# port run side by side, each on its own loopback; else one at a time.
function(qvx_check_private_loopback)
  # (A tree left without namespaces before the reason was kept checks again
  # for it; the setting itself stays as it is.)
  if(DEFINED CACHE{QVX_PRIVATE_LOOPBACK} AND (QVX_PRIVATE_LOOPBACK OR DEFINED CACHE{QVX_PRIVATE_LOOPBACK_WHY}))
    return()
  endif()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-loopback true
                  RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _error TIMEOUT 30)
  if(_status STREQUAL "0")
    set(_works ON)
    set(_why "")
  else()
    set(_works OFF)
    # Why, for scripts/test's closing table: the check's last error line, or
    # how it ended.
    string(STRIP "${_error}" _why)
    string(FIND "${_why}" "\n" _at REVERSE)
    if(_at GREATER -1)
      math(EXPR _at "${_at} + 1")
      string(SUBSTRING "${_why}" ${_at} -1 _why)
    endif()
    if(_why STREQUAL "")
      set(_why "tests/support/private-loopback ended: ${_status}")
    endif()
  endif()
  set(QVX_PRIVATE_LOOPBACK ${_works} CACHE BOOL
      "Run tests that need fixed loopback ports in network namespaces of their own")
  set(QVX_PRIVATE_LOOPBACK_WHY "${_why}" CACHE INTERNAL "Why no network namespace could be made for a test")
  message(STATUS "Private loopback per test: ${_works}")
endfunction()

# The test files of DIR (every *Test.cpp, or PATTERN), linked into one
# executable against LIBS, with every GoogleTest case registered in ctest
# under LABEL. One executable a folder, not one a file: each file's link and
# test discovery is paid once per folder and tree, and the headers every
# test includes are compiled once per executable (a precompiled header).
# The files named in tests/sanitizers/threaded-tests.txt (by
# <folder path with _ for />_<file name>) go into a second executable of
# the folder, labelled "threads" too, which the thread-sanitizer run builds
# and runs alone.
#   qvx_add_tests(DIR <dir> LIBS <libs...> [NAME <exe>] [LABEL unit] [LOOPBACK <resource>]
#                 [TIMEOUT s] [COST n] [PATTERN "*Test.cpp"] [EXCLUDE <regex>] [WILL_FAIL]
#                 [NO_UNITY])
# NAME: the executable's name (default: the folder's path with _ for /); a
# folder with several calls names all but one. LOOPBACK: the cases take a
# fixed loopback port (the resource's name): each runs in a network
# namespace of its own where one can be made, else no two of them run at the
# same time. COST: a larger one starts first (ctest's order before it has
# timed a run); give it to long cases that mostly wait. WILL_FAIL: every
# case must be judged failed (the self-tests of the rules below). NO_UNITY:
# the files are compiled one by one (with the precompiled header), for
# folders whose files each define file-local helpers of the same names.
# qvx_test_executable_of(<path of the file from the top, without .cpp>
# <variable>) gives the executable that holds a test file, for the folders
# that add links or dependencies to it.
function(qvx_add_tests)
  if(NOT QVX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WILL_FAIL;NO_UNITY" "DIR;NAME;LABEL;LOOPBACK;TIMEOUT;COST;PATTERN;EXCLUDE" "LIBS" ${ARGN})
  if(NOT T_PATTERN)
    set(T_PATTERN "*Test.cpp")
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/${T_PATTERN})
  if(T_EXCLUDE)
    list(FILTER _tests EXCLUDE REGEX "${T_EXCLUDE}")
  endif()
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${T_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  set(_exe "${_prefix}")
  if(T_NAME)
    set(_exe "${T_NAME}")
  endif()
  set(_plain)
  set(_threaded)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_file_name "${_prefix}_${_name}")
    set_property(GLOBAL APPEND PROPERTY QVX_TEST_FILES ${_file_name})
    if(_file_name IN_LIST QVX_THREADED_TESTS)
      list(APPEND _threaded ${_src})
      set_property(GLOBAL PROPERTY QVX_TEST_EXE_OF_${_rel}/${_name} ${_exe}_threaded)
    else()
      list(APPEND _plain ${_src})
      set_property(GLOBAL PROPERTY QVX_TEST_EXE_OF_${_rel}/${_name} ${_exe})
    endif()
  endforeach()
  if(_plain)
    _qvx_test_executable(${_exe} "${_plain}" OFF)
  endif()
  if(_threaded)
    _qvx_test_executable(${_exe}_threaded "${_threaded}" ON)
  endif()
endfunction()

function(qvx_test_executable_of file var)
  get_property(_exe GLOBAL PROPERTY QVX_TEST_EXE_OF_${file})
  set(${var} "${_exe}" PARENT_SCOPE)
endfunction()

# One test executable of qvx_add_tests (its arguments T_* are in scope).
function(_qvx_test_executable exe sources threaded)
  add_executable(${exe} ${sources})
  if(T_NO_UNITY)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD OFF)
  endif()
  set_property(GLOBAL APPEND PROPERTY QVX_TESTS_${T_LABEL} ${exe})
  qvx_target_options(${exe})
  qvx_test_code_options(${exe})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} qvx_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  # Every test file includes these; a file that includes them again pays
  # nothing. Building the header costs about as much as compiling three of
  # those files: an executable of one or two files goes without, and so do
  # unity batches, which parse the headers once a batch anyway.
  get_target_property(_unity ${exe} UNITY_BUILD)
  list(LENGTH sources _files)
  if(NOT _unity AND _files GREATER 2)
    target_precompile_headers(${exe} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
      <string> <vector> <map> <chrono> <thread> <filesystem> <functional>)
  endif()
  # A case passes only when its own output says so: ctest alone would count
  # a program that ends with status 0 in the middle of a case as a pass.
  # A match of PASS_REGULAR_EXPRESSION makes ctest ignore the exit status,
  # so the case runs under tests/support/exit-status, which writes a status
  # other than 0 as a line that the fail pattern catches: a case that
  # printed the pass line and then ended badly (at exit, or with a
  # sanitizer's report after the summary) fails. Skips stay skips through
  # the SKIP_REGULAR_EXPRESSION that discovery sets.
  set(_props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
      FAIL_REGULAR_EXPRESSION "SUMMARY: [A-Za-z]+Sanitizer|exit-status: the test program ended with status")
  if(T_COST)
    list(APPEND _props COST ${T_COST})
  endif()
  if(T_WILL_FAIL)
    list(APPEND _props WILL_FAIL TRUE)
  endif()
  # The wrappers go before the emulator of a cross build: the status is the
  # emulated program's, and the namespace is made outside the emulator.
  set(_wrappers ${PROJECT_SOURCE_DIR}/tests/support/exit-status)
  if(T_LOOPBACK)
    qvx_check_private_loopback()
    if(QVX_PRIVATE_LOOPBACK)
      list(APPEND _wrappers ${PROJECT_SOURCE_DIR}/tests/support/private-loopback)
    else()
      list(APPEND _props RESOURCE_LOCK ${T_LOOPBACK})
    endif()
  endif()
  set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR ${_wrappers} ${CMAKE_CROSSCOMPILING_EMULATOR})
  # The boards' results are the reference. On x86-64 processors with FMA,
  # glibc picks fused multiply-add versions of pow, exp, log and their
  # kin at run time, whose last bit differs from the boards' (ARMv7 glibc
  # has none) for about one call in a thousand: native tests, and the
  # programs they start, run with the plain versions.
  if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    list(APPEND _props ENVIRONMENT "GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-FMA4")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  # The threaded executable's cases get the label "threads" too.
  # Discovered tests exist only when ctest runs, and a list cannot pass
  # through PROPERTIES above: a ctest include file read after the
  # discovery's own sets both labels.
  if(threaded)
    set_property(GLOBAL APPEND PROPERTY QVX_TESTS_threads ${exe})
    set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${_labels_file}
      "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${T_LABEL};threads\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
  endif()
endfunction()

# Puts functions and data into sections of their own in `target` and in
# every static or object library of the project it links, directly or not
# (each once; imported libraries are built elsewhere and left as they are).
function(_qvx_program_sections target)
  if(TARGET ${target})
    get_target_property(_aliased ${target} ALIASED_TARGET)
    if(_aliased)
      set(target ${_aliased})
    endif()
  endif()
  get_property(_done GLOBAL PROPERTY QVX_SECTIONED_TARGETS)
  if(NOT TARGET ${target} OR target IN_LIST _done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QVX_SECTIONED_TARGETS ${target})
  get_target_property(_imported ${target} IMPORTED)
  if(_imported)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_libs ${target} INTERFACE_LINK_LIBRARIES)
  else()
    if(_type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    endif()
    get_target_property(_libs ${target} LINK_LIBRARIES)
  endif()
  foreach(_lib IN LISTS _libs)
    _qvx_program_sections(${_lib})
  endforeach()
endfunction()

# A program: its logic lives in the static library <core> (defined by the
# caller); this adds the thin executable from main.cpp, built into the build
# tree's lib/ (the layout the launcher expects) and installed into lib/.
#   qvx_program(<exe> <core>)
#
# A program holds the code of every road it can run, and its libraries'
# code that no road calls: every function and datum of the program and of
# the project's static libraries it links goes into a section of its own,
# and the linker drops the sections that nothing reaches (a third of a
# program's text is never called on a road, and a board holds each page of
# it in memory of its own). The flags are the compiler's, not the host's:
# the armhf tree gets them the same.
function(qvx_program exe core)
  add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  qvx_target_options(${exe})
  target_link_libraries(${exe} PRIVATE ${core})
  _qvx_program_sections(${exe})
  target_link_options(${exe} PRIVATE -Wl,--gc-sections)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  install(TARGETS ${exe} RUNTIME DESTINATION lib)
  set_property(GLOBAL APPEND PROPERTY QVX_PROGRAMS ${exe})
endfunction()

# A Google Benchmark executable from one source in bench/, plus a ctest
# "bench-smoke" entry that runs it briefly so it cannot rot.
#   qvx_bench(<name> <source> LIBS <libs...>)
function(qvx_bench name source)
  if(NOT QVX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${source})
  qvx_target_options(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(QVX_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name}_smoke PROPERTIES LABELS bench-smoke TIMEOUT 300)
  endif()
endfunction()
