# Shared settings for Montaro's own targets (never applied to third-party code).
function(montaro_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# montaro_module(name SOURCES ... DEPS ...): a static library with public headers in include/.
function(montaro_module name)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
    montaro_warnings(${name})
endfunction()

# montaro_gtest(name SOURCES ... DEPS ... LABELS ... ENVIRONMENT VAR=value ... [TIMEOUT s]): a
# GoogleTest program registered with CTest; ENVIRONMENT (generator expressions allowed) is set
# for each of its tests. Each test case may take TIMEOUT seconds (60 by default: about ten
# times the slowest case on a busy 8-core machine with the sanitizers on).
function(montaro_gtest name)
    if(NOT MONTARO_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    montaro_warnings(${name})
    # One precompiled header for every GoogleTest program, built by the first one defined.
    get_property(pch_owner GLOBAL PROPERTY MONTARO_GTEST_PCH)
    if(pch_owner)
        target_precompile_headers(${name} REUSE_FROM ${pch_owner})
    else()
        target_precompile_headers(${name} PRIVATE
            <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstring>
            <filesystem> <fstream> <functional> <map> <memory> <optional> <string>
            <string_view> <thread> <utility> <vector>)
        set_property(GLOBAL PROPERTY MONTARO_GTEST_PCH ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_ENVIRONMENT)
        # The discovered tests (listed in ${name}_TESTS) are known only after the build, and
        # their PROPERTIES cannot carry a list; a script that CTest reads after the list sets it.
        set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
        file(GENERATE OUTPUT "${script}" CONTENT "if(${name}_TESTS)
    set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${T_ENVIRONMENT}]==])
endif()
")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
endfunction()
