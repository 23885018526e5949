# Installs a build into a fresh prefix, then builds and runs the consumer program against it,
# once through find_package and, when pkg-config is there, once through pkg-config.
# Run with: cmake -DBUILD_DIR=... -DCONSUMER_SRC=... -DWORK_DIR=... -DCXX=... -DGENERATOR=...
#           -P InstallTest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR CONSUMER_SRC WORK_DIR CXX GENERATOR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "InstallTest.cmake: ${var} is not set")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header KovaNet.hpp KovaConnection.hpp inline/KovaConnection.inl KovaSmartPointer.hpp)
    file(GLOB found ${prefix}/include/kvnet/${header})
    if(NOT found)
        message(FATAL_ERROR "${header} was not installed under ${prefix}/include/kvnet")
    endif()
endforeach()

# CMake package.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DKVNET_EXPECTED_PREFIX=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("running the consumer" ${WORK_DIR}/build/kvnet_consumer)
if(NOT run_output MATCHES "wire: 00 00 01 02 00 00 00 03 61 62 63\nconsumer ok\n")
    message(FATAL_ERROR "unexpected consumer output:\n${run_output}")
endif()
message(STATUS "find_package(kvnet CONFIG): consumer built and ran")

# pkg-config.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
    message(STATUS "pkg-config not installed: that half is skipped")
    return()
endif()
file(GLOB_RECURSE pc_files ${prefix}/*/kvnet.pc)
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one installed kvnet.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs kvnet)
string(STRIP "${run_output}" flags)
separate_arguments(flag_list UNIX_COMMAND "${flags}")
# The files find the prefix relative to themselves, so the paths may hold "..".
set(include_ok FALSE)
foreach(flag ${flag_list})
    if(flag MATCHES "^-I(.*)")
        file(REAL_PATH "${CMAKE_MATCH_1}" dir)
        file(REAL_PATH "${prefix}/include/kvnet" expected)
        if(dir STREQUAL expected)
            set(include_ok TRUE)
        endif()
    endif()
endforeach()
if(NOT include_ok OR NOT "-lkvnet" IN_LIST flag_list OR NOT "-lkvsupt" IN_LIST flag_list)
    message(FATAL_ERROR "pkg-config gives flags that do not point into ${prefix}: ${flags}")
endif()
run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir kvnet)
string(STRIP "${run_output}" libdir)
run("building the consumer with pkg-config" ${CXX} -std=c++17 ${CONSUMER_SRC}/consumer.cpp
    ${flag_list} -Wl,-rpath,${libdir} -o ${WORK_DIR}/kvnet_consumer_pc)
run("running the pkg-config consumer" ${WORK_DIR}/kvnet_consumer_pc)
if(NOT run_output MATCHES "consumer ok\n")
    message(FATAL_ERROR "unexpected consumer output:\n${run_output}")
endif()
message(STATUS "pkg-config --cflags --libs kvnet: consumer built and ran")
