# Installs a build into a fresh prefix, then builds and runs the consumer program against it
# (CheckInstalled.cmake) and, when the tools were built, the installed kvnet command.
# Run with: cmake -DBUILD_DIR=... -DCONSUMER_SRC=... -DWORK_DIR=... -DCXX=... -DGENERATOR=...
#           -DEXPECTED_VERSION=... [-DWITH_TOOLS=ON] -P InstallTest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR CONSUMER_SRC WORK_DIR CXX GENERATOR EXPECTED_VERSION)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "InstallTest.cmake: ${var} is not set")
    endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/CheckInstalled.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

kvnet_run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header KovaNet.hpp KovaConnection.hpp inline/KovaConnection.inl KovaSmartPointer.hpp
               KovaVersion.hpp)
    if(NOT EXISTS ${prefix}/include/kvnet/${header})
        message(FATAL_ERROR "${header} was not installed under ${prefix}/include/kvnet")
    endif()
endforeach()
# The packages' Debian files are for the packages only.
file(GLOB debian_files ${prefix}/share/doc/*/changelog.Debian.gz ${prefix}/share/doc/*/copyright)
if(debian_files)
    message(FATAL_ERROR "a plain install put the packages' files in place: ${debian_files}")
endif()

kvnet_check_consumer(${prefix} ${WORK_DIR})
if(WITH_TOOLS)
    kvnet_check_tool(${prefix})
endif()
