# Reliability under hostile peers, descriptor exhaustion and load.
kvnet_add_test(test_hostile_sink hostile_sink_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
add_executable(exhaust_sink exhaust_sink.cpp)
target_link_libraries(exhaust_sink PRIVATE kvnet)
kvnet_add_test(test_hostile_exhaustion hostile_exhaustion_test.cpp TIMEOUT 60
               RESOURCE_LOCK callback_ports)
add_dependencies(test_hostile_exhaustion exhaust_sink)
# The soak's processes: tools/soak runs them at full size, the test below briefly.
add_executable(soak_sink soak_sink.cpp)
target_link_libraries(soak_sink PRIVATE kvnet)
add_executable(soak_notifier soak_notifier.cpp)
target_link_libraries(soak_notifier PRIVATE kvnet)
kvnet_add_test(test_hostile_soak hostile_soak_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
add_dependencies(test_hostile_soak soak_sink soak_notifier)
add_executable(exit_log_helper exit_log_helper.cpp)
target_link_libraries(exit_log_helper PRIVATE kvsupt)
kvnet_add_test(test_exit_logging exit_logging_test.cpp)
add_dependencies(test_exit_logging exit_log_helper)
# The sink's event loop: stalled, trickling and flooding peers, limits, observer, framed answers.
kvnet_add_test(test_sink_loop sink_loop_test.cpp TIMEOUT 180 RESOURCE_LOCK callback_ports)
target_include_directories(test_sink_loop PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src/wire)
# A raw plain notifier that pauses inside its message, in a process of its own.
add_executable(slow_notifier slow_notifier.cpp)
target_compile_definitions(test_sink_loop PRIVATE SINK_CHILD="$<TARGET_FILE:sink_child>"
                           SLOW_NOTIFIER="$<TARGET_FILE:slow_notifier>")
add_dependencies(test_sink_loop sink_child slow_notifier)
# The sink's life from its own thread, and a loop made to fail (this test's own operator new).
kvnet_add_test(test_sink_lifecycle sink_lifecycle_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
target_include_directories(test_sink_lifecycle PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src/wire)
# The bytes a callback reads, large messages and small, alone and sharing a connection.
kvnet_add_test(test_sink_gathering sink_gathering_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
target_include_directories(test_sink_gathering PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src/wire)
