# Release 2.0.0's kvnet against this build's, both ways: the release's sinks with our notifiers
# and our sinks with its notifiers. The fixture builds the release from the repository's own
# history, once per build directory (reused while it is the same commit), without sanitizers.
if(KVNET_BUILD_TOOLS)
    set(KVNET_RELEASE_DIR ${CMAKE_CURRENT_BINARY_DIR}/release-2.0.0)
    add_test(NAME interop_release_build
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${KVNET_RELEASE_DIR}
            -DTAG=v2.0.0 -DCOMMIT=fcf9186 -DCXX=${CMAKE_CXX_COMPILER} -DGENERATOR=${CMAKE_GENERATOR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/interop/BuildRelease.cmake)
    set_tests_properties(interop_release_build PROPERTIES FIXTURES_SETUP kvnet_release
        LABELS interop TIMEOUT 900 SKIP_REGULAR_EXPRESSION "release v2.0.0 is not built: ")

    kvnet_add_test(test_interop interop_test.cpp TIMEOUT 60 RESOURCE_LOCK callback_ports
                   FIXTURES_REQUIRED kvnet_release LABELS interop)
    target_compile_definitions(test_interop PRIVATE
        KVNET_TOOL="$<TARGET_FILE:kvnet_tool>"
        KVNET_LIBRARY_DIRS="$<TARGET_FILE_DIR:kvnet>:$<TARGET_FILE_DIR:kvsupt>"
        KVNET_RELEASE_DIR="${KVNET_RELEASE_DIR}"
        KVNET_RELEASE_VERSION="2.0.0")
    add_dependencies(test_interop kvnet_tool)
endif()
