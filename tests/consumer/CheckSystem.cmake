# The consumer built with CMake and with pkg-config against the libraries installed in /usr
# (by the packages), and run.
# Run with: cmake -DCONSUMER_SRC=... -DCXX=... -DGENERATOR=... -DEXPECTED_VERSION=...
#           -DWORK_DIR=... -P CheckSystem.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CONSUMER_SRC CXX GENERATOR EXPECTED_VERSION WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "CheckSystem.cmake: ${var} is not set")
    endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/CheckInstalled.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
kvnet_check_consumer(/usr ${WORK_DIR})
