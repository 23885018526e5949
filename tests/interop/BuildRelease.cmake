# Builds a release of this project from the repository's own history, for the tests that run
# its kvnet command against this build's: the release's libraries and kvnet only, with the
# release's own flags for its default build (no sanitizer, no tests, benchmarks or docs).
# Built once per work directory and reused while its stamp names the same commit, compiler and
# generator.
# Run with: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTAG=... -DCOMMIT=... -DCXX=... -DGENERATOR=...
#           [-DJOBS=n] -P BuildRelease.cmake
# Writes WORK_DIR/built (the commit, compiler and generator) on success, WORK_DIR/skipped (the reason) when the history
# does not hold the release; the tests read both. KVNET_RELEASE_JOBS in the environment
# overrides the number of build jobs (default: the machine's processors, at most 8).
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR WORK_DIR TAG COMMIT CXX GENERATOR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "BuildRelease.cmake: ${var} is not set")
    endif()
endforeach()

set(stamp ${WORK_DIR}/built)
set(skip_note ${WORK_DIR}/skipped)
set(src ${WORK_DIR}/src)
set(build ${WORK_DIR}/build)
set(tool ${build}/tools/kvnet)

# Leaves the reason for the tests and ends the script; the test counts as skipped.
macro(not_built)
    string(JOIN "" reason ${ARGV})
    file(MAKE_DIRECTORY ${WORK_DIR})
    file(REMOVE ${stamp})
    file(WRITE ${skip_note} "${reason}\n")
    message(STATUS "release ${TAG} is not built: ${reason}")
    return()
endmacro()

find_program(GIT git)
if(NOT GIT)
    not_built("git is not installed")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --git-dir
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
    not_built("${SOURCE_DIR} is not a git checkout")
endif()
# The tag if the checkout has it, else the release's commit.
set(ref "${TAG}")
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} cat-file -e "${TAG}^{commit}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
    set(ref "${COMMIT}")
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} cat-file -e "${COMMIT}^{commit}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
        not_built("the history holds neither tag ${TAG} nor commit ${COMMIT} (a shallow "
            "clone? git fetch --unshallow --tags brings it)")
    endif()
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify "${ref}^{commit}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE commit ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git rev-parse ${ref} failed (${rc}): ${err}")
endif()
file(REMOVE ${skip_note})

# What a reusable build was made of: the commit, the compiler and the generator.
set(recipe "${commit}\n${CXX}\n${GENERATOR}\n")
if(EXISTS ${stamp} AND EXISTS ${tool})
    file(READ ${stamp} built)
    if(built STREQUAL recipe)
        message(STATUS "release ${TAG} (${commit}) is built already: ${tool}")
        return()
    endif()
endif()

# A fresh tree: nothing of an earlier or interrupted build is reused.
file(REMOVE_RECURSE ${src} ${build})
file(REMOVE ${stamp})
file(MAKE_DIRECTORY ${src})

# Runs one step with its output kept in WORK_DIR/<name>.log; fails the script with the log's end.
function(step name)
    string(TIMESTAMP start "%s")
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
        OUTPUT_FILE ${WORK_DIR}/${name}.log ERROR_FILE ${WORK_DIR}/${name}.log)
    string(TIMESTAMP end "%s")
    math(EXPR seconds "${end} - ${start}")
    if(NOT rc EQUAL 0)
        file(READ ${WORK_DIR}/${name}.log log)
        string(LENGTH "${log}" n)
        if(n GREATER 8000)
            math(EXPR from "${n} - 8000")
            string(SUBSTRING "${log}" ${from} -1 log)
        endif()
        message(FATAL_ERROR "${name} of release ${TAG} failed (${rc}):\n${log}")
    endif()
    message(STATUS "${name}: ${seconds} s")
endfunction()

step(archive ${GIT} -C ${SOURCE_DIR} archive --format=tar -o ${WORK_DIR}/release.tar ${commit})
step(extract ${CMAKE_COMMAND} -E chdir ${src} ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/release.tar)
file(REMOVE ${WORK_DIR}/release.tar)

# The release's own flags only: no flags from the environment, and no library path that would
# let its build or its programs find another build's libraries.
foreach(var CXXFLAGS CPPFLAGS LDFLAGS LD_LIBRARY_PATH)
    unset(ENV{${var}})
endforeach()
if(DEFINED ENV{KVNET_RELEASE_JOBS})
    set(JOBS $ENV{KVNET_RELEASE_JOBS})
endif()
if(NOT JOBS)
    cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
    if(JOBS GREATER 8)
        set(JOBS 8)
    endif()
endif()
# As its default preset, without tests and benchmarks. Warnings do not fail it: the release's
# code is fixed, and a newer compiler's new warning is no reason to stop testing against it.
step(configure ${CMAKE_COMMAND} -S ${src} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVNET_WERROR=OFF
    -DKVNET_SANITIZE= -DKVNET_FUZZ=OFF -DKVNET_BUILD_TESTS=OFF -DKVNET_BUILD_BENCH=OFF
    -DKVNET_BUILD_TOOLS=ON)
step(build ${CMAKE_COMMAND} --build ${build} --target kvnet_tool --parallel ${JOBS})
if(NOT EXISTS ${tool})
    message(FATAL_ERROR "the build of release ${TAG} made no ${tool}")
endif()
file(WRITE ${stamp} "${recipe}")
message(STATUS "release ${TAG} (${commit}) built with ${JOBS} jobs: ${tool}")
