# Callback registry, proxy dependents, their registry and the library's module object.
kvnet_add_test(test_callback_container callback_container_test.cpp)
kvnet_add_test(test_proxy_dependent proxy_dependent_test.cpp)
kvnet_add_test(test_proxy_dependent_container proxy_dependent_container_test.cpp)
kvnet_add_test(test_remote_notify remote_notify_test.cpp)
kvnet_add_test(test_notify_limits notify_limits_test.cpp)
if(KVNET_BUILD_TOOLS)
    target_compile_definitions(test_notify_limits PRIVATE KVNET_TOOL="$<TARGET_FILE:kvnet_tool>")
    add_dependencies(test_notify_limits kvnet_tool)
endif()
kvnet_add_test(test_notify_confirm notify_confirm_test.cpp)
# The raw test sinks speak the framed form with the library's own layout.
target_include_directories(test_notify_confirm PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
if(KVNET_BUILD_TOOLS)
    target_compile_definitions(test_notify_confirm PRIVATE KVNET_TOOL="$<TARGET_FILE:kvnet_tool>")
    add_dependencies(test_notify_confirm kvnet_tool)
endif()

kvnet_add_test(test_notify_own_connection notify_own_connection_test.cpp)
target_include_directories(test_notify_own_connection PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)

# Loads and unloads libkvnet with dlopen; linked to the support library only, so libkvnet is
# not loaded before it asks for it. The plugin fills the proxy registry from inside.
add_executable(notify_module_helper module_helper.cpp)
target_link_libraries(notify_module_helper PRIVATE kvsupt ${CMAKE_DL_LIBS})
add_library(notify_module_plugin MODULE module_plugin.cpp)
target_link_libraries(notify_module_plugin PRIVATE kvnet)
set_target_properties(notify_module_plugin PROPERTIES PREFIX "" SUFFIX ".so")
# Linked to libkvnet: the library detaches when the process ends.
add_executable(notify_module_exit_helper module_exit_helper.cpp)
target_link_libraries(notify_module_exit_helper PRIVATE kvnet)

kvnet_add_test(test_module module_test.cpp module_umbrella_test.cpp)
target_compile_definitions(test_module PRIVATE KVNET_LIBRARY_PATH="$<TARGET_FILE:kvnet>")
add_dependencies(test_module notify_module_helper notify_module_plugin notify_module_exit_helper)
# What notifiers promise against replaced, restarted, refusing and silent sinks.
kvnet_add_test(test_notify_promises notify_promises_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
target_include_directories(test_notify_promises PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
