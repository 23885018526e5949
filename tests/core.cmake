# Tests of the foundation: the support library, the connection core, line reading, the buffer
# connection and the server base.
kvnet_add_test(test_support support_test.cpp)
add_executable(kvsupt_log_helper log_helper.cpp)
target_link_libraries(kvsupt_log_helper PRIVATE kvsupt)
add_dependencies(test_support kvsupt_log_helper)
kvnet_add_test(test_connection connection_test.cpp)
kvnet_add_test(test_line_reading line_reading_test.cpp)
kvnet_add_test(test_buffer_connection buffer_connection_test.cpp)
kvnet_add_test(test_ipc_server ipc_server_test.cpp)

# Install into a temporary prefix and build a consumer against it. A consumer built without
# sanitizers cannot load a sanitized library, so this runs in the plain build only.
if(KVNET_SANITIZE STREQUAL "")
    add_test(NAME install_consumer
        COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DCONSUMER_SRC=${CMAKE_CURRENT_SOURCE_DIR}/consumer
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
            -DCXX=${CMAKE_CXX_COMPILER} -DGENERATOR=${CMAKE_GENERATOR}
            -DEXPECTED_VERSION=${PROJECT_VERSION} -DWITH_TOOLS=${KVNET_BUILD_TOOLS}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/InstallTest.cmake)
    set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)
endif()
