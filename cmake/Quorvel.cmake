# Helpers shared by the library folders.

set(QUORVEL_INCLUDE_SUBDIR quorvel)

# quorvel_library(<target> [EXCLUDE file...]) builds lib<target>.so from the
# .c/.cpp files at the top of the current folder, with include/ as its public
# header folder, and installs it with its headers and a pkg-config file.
function(quorvel_library target)
  cmake_parse_arguments(Q "" "DESCRIPTION" "EXCLUDE;REQUIRES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${Q_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    # A library with no sources yet still builds and exports its version.
    set(srcs ${CMAKE_BINARY_DIR}/empty.c)
    file(WRITE ${CMAKE_BINARY_DIR}/empty.c "")
  endif()
  add_library(${target} SHARED ${srcs})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${target}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${QUORVEL_INCLUDE_SUBDIR}>)
  target_compile_definitions(${target} PRIVATE
    QUORVEL_VERSION="${PROJECT_VERSION}" QUORVEL_BUILDING_${target}=1)
  target_link_libraries(${target} PRIVATE m)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${QUORVEL_INCLUDE_SUBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/quorvel_api.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${QUORVEL_INCLUDE_SUBDIR})
  # Relocatable: the prefix is found from the .pc file's own folder.
  file(RELATIVE_PATH PC_PREFIX_REL "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" PC_PREFIX_REL "${PC_PREFIX_REL}")
  set(PC_NAME lib${target})
  set(PC_LIB ${target})
  set(PC_DESCRIPTION "${Q_DESCRIPTION}")
  string(JOIN " " PC_REQUIRES ${Q_REQUIRES})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lib.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/lib${target}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/lib${target}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# quorvel_tests(<target> [LIBS lib...]) makes one GoogleTest program of each
# tests/test_*.cpp of the current folder, linked against <target>; each test
# runs in its own process under CTest. Tests find their fixtures through
# TEST_SOURCE_DIR (their folder) and may write under TEST_TMP_DIR.
# Options: DIR (another test folder), GLOB (file pattern), EXCLUDE (regex of
# files to leave out), PREFIX (program name prefix, default <target>),
# INCLUDES, DEFINES, ENVIRONMENT (VAR=value for the tests) and DEPENDS
# (targets to build first).
function(quorvel_tests target)
  cmake_parse_arguments(Q "" "DIR;GLOB;EXCLUDE;PREFIX" "LIBS;INCLUDES;DEFINES;ENVIRONMENT;DEPENDS" ${ARGN})
  if(NOT Q_DIR)
    set(Q_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(NOT Q_GLOB)
    set(Q_GLOB test_*.cpp)
  endif()
  if(NOT Q_PREFIX)
    set(Q_PREFIX ${target})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${Q_DIR}/${Q_GLOB})
  if(Q_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${Q_EXCLUDE}")
  endif()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${Q_PREFIX}_${n})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${target} ${Q_LIBS} GTest::gtest_main GTest::gmock m)
    target_include_directories(${exe} PRIVATE ${Q_DIR} ${Q_INCLUDES})
    target_compile_definitions(${exe} PRIVATE
      TEST_SOURCE_DIR="${Q_DIR}"
      TEST_TMP_DIR="${CMAKE_BINARY_DIR}/test-tmp"
      PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      ${Q_DEFINES})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(Q_DEPENDS)
      add_dependencies(${exe} ${Q_DEPENDS})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "${Q_ENVIRONMENT}")
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
endfunction()

# quorvel_fuzzers(<target> [LIBS lib...]): each fuzz/fuzz_*.cpp becomes a
# libFuzzer program in build/fuzz when QUORVEL_FUZZ is on. The program is
# built with -DQUORVEL_FUZZING so that paths which end the process can be
# redirected in fuzz builds only.
function(quorvel_fuzzers target)
  if(NOT QUORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(n ${f} NAME_WE)
    add_executable(${n} ${f})
    target_compile_options(${n} PRIVATE -fsanitize=fuzzer)
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${n} PRIVATE ${target} ${Q_LIBS})
    set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()

# quorvel_benchmarks(<target> [LIBS lib...]): each bench/bench_*.cpp becomes a
# program in build/bench, linked with Google Benchmark.
function(quorvel_benchmarks target)
  if(NOT QUORVEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_*.cpp)
  foreach(b ${benches})
    get_filename_component(n ${b} NAME_WE)
    add_executable(${n} ${b})
    target_link_libraries(${n} PRIVATE ${target} ${Q_LIBS} benchmark::benchmark m)
    target_compile_definitions(${n} PRIVATE PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()
