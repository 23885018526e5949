# Checks of an installed tree, shared by the install test and the package test: a consumer
# program built against it through the CMake package and through pkg-config, and the installed
# kvnet command run with nothing but its own run path to find the libraries.
# The including script sets CONSUMER_SRC, CXX, GENERATOR and EXPECTED_VERSION.

# Runs a command with no LD_LIBRARY_PATH; fails the script unless it exits 0. The output is left
# in run_output.
function(kvnet_run what)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Fails unless the consumer's output shows the wire bytes and one version, EXPECTED_VERSION,
# in the headers and in the library.
function(kvnet_check_consumer_output output)
    string(REPLACE "." "\\." v "${EXPECTED_VERSION}")
    if(NOT output MATCHES "wire: 00 00 01 02 00 00 00 03 61 62 63\nversion: headers ${v} library ${v}\nconsumer ok\n")
        message(FATAL_ERROR "unexpected consumer output (version ${EXPECTED_VERSION} expected):\n${output}")
    endif()
endfunction()

# Fails unless the program loads libkvnet and libkvsupt from below root.
function(kvnet_check_libraries_from program root)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1
        ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REAL_PATH "${root}" real_root)
    foreach(lib kvnet kvsupt)
        if(NOT out MATCHES "lib${lib}\\.so\\.[0-9]+ => (/[^ \n]+)")
            message(FATAL_ERROR "${program} does not find lib${lib}:\n${out}\n${err}")
        endif()
        file(REAL_PATH "${CMAKE_MATCH_1}" found)
        string(FIND "${found}" "${real_root}/" at)
        if(NOT at EQUAL 0)
            message(FATAL_ERROR "${program} loads lib${lib} from ${found}, not from under ${root}")
        endif()
    endforeach()
endfunction()

# Builds and runs the consumer against the tree at prefix, through find_package and, when
# pkg-config is there, through pkg-config; work is a scratch directory. With SYSROOT, the tree
# was unpacked there from packages for prefix (/usr): pkg-config's paths are taken below it.
function(kvnet_check_consumer prefix work)
    cmake_parse_arguments(ARG "" "SYSROOT" "" ${ARGN})
    set(tree ${ARG_SYSROOT}${prefix})
    kvnet_run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${work}/build
        -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${tree}
        -DKVNET_EXPECTED_PREFIX=${tree} -DKVNET_EXPECTED_VERSION=${EXPECTED_VERSION}
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
    kvnet_run("building the consumer" ${CMAKE_COMMAND} --build ${work}/build)
    kvnet_check_libraries_from(${work}/build/kvnet_consumer ${tree})
    kvnet_run("running the consumer" ${work}/build/kvnet_consumer)
    kvnet_check_consumer_output("${run_output}")
    message(STATUS "find_package(kvnet CONFIG): consumer built and ran")

    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message(STATUS "pkg-config not installed: that half is skipped")
        return()
    endif()
    file(GLOB pc_files ${tree}/lib/pkgconfig/kvnet.pc ${tree}/lib/*/pkgconfig/kvnet.pc
        ${tree}/lib64/pkgconfig/kvnet.pc ${tree}/share/pkgconfig/kvnet.pc)
    list(LENGTH pc_files n)
    if(NOT n EQUAL 1)
        message(FATAL_ERROR "expected one installed kvnet.pc, found: ${pc_files}")
    endif()
    get_filename_component(pc_dir ${pc_files} DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    if(ARG_SYSROOT)
        set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARG_SYSROOT})
    endif()
    if(ARG_SYSROOT OR prefix STREQUAL "/usr")
        # Packages for the system name their prefix; only a relocatable install finds its own.
        file(STRINGS ${pc_files} pc_prefix REGEX "^prefix=")
        if(NOT pc_prefix STREQUAL "prefix=${prefix}")
            message(FATAL_ERROR "${pc_files} says ${pc_prefix}, not prefix=${prefix}")
        endif()
    endif()
    foreach(pc kvnet kvsupt)
        kvnet_run("pkg-config --modversion ${pc}" ${PKG_CONFIG} --modversion ${pc})
        string(STRIP "${run_output}" pc_version)
        if(NOT pc_version STREQUAL EXPECTED_VERSION)
            message(FATAL_ERROR "${pc}.pc says version ${pc_version}, not ${EXPECTED_VERSION}")
        endif()
    endforeach()
    kvnet_run("pkg-config" ${PKG_CONFIG} --cflags --libs kvnet)
    string(STRIP "${run_output}" flags)
    separate_arguments(flag_list UNIX_COMMAND "${flags}")
    # The files find the prefix relative to themselves, so the paths may hold "..".
    set(include_ok FALSE)
    file(REAL_PATH "${tree}/include/kvnet" expected)
    foreach(flag ${flag_list})
        if(flag MATCHES "^-I(.*)")
            file(REAL_PATH "${CMAKE_MATCH_1}" dir)
            if(dir STREQUAL expected)
                set(include_ok TRUE)
            endif()
        endif()
    endforeach()
    if(NOT include_ok OR NOT "-lkvnet" IN_LIST flag_list OR NOT "-lkvsupt" IN_LIST flag_list)
        message(FATAL_ERROR "pkg-config gives flags that do not point into ${tree}: ${flags}")
    endif()
    kvnet_run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir kvnet)
    string(STRIP "${run_output}" libdir)
    kvnet_run("building the consumer with pkg-config" ${CXX} -std=c++17 ${CONSUMER_SRC}/consumer.cpp
        ${flag_list} -Wl,-rpath,${libdir} -o ${work}/kvnet_consumer_pc)
    kvnet_check_libraries_from(${work}/kvnet_consumer_pc ${tree})
    kvnet_run("running the pkg-config consumer" ${work}/kvnet_consumer_pc)
    kvnet_check_consumer_output("${run_output}")
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
    message(STATUS "pkg-config --cflags --libs kvnet: consumer built and ran")
endfunction()

# Fails unless the installed kvnet command at prefix/bin loads the libraries of that tree
# through its run path alone and answers --help.
function(kvnet_check_tool prefix)
    set(tool ${prefix}/bin/kvnet)
    if(NOT EXISTS ${tool})
        message(FATAL_ERROR "kvnet was not installed as ${tool}")
    endif()
    kvnet_check_libraries_from(${tool} ${prefix})
    kvnet_run("${tool} --help" ${tool} --help)
    if(NOT run_output MATCHES "kvnet")
        message(FATAL_ERROR "${tool} --help printed no usage:\n${run_output}")
    endif()
    message(STATUS "${tool} runs with its own run path")
endfunction()
