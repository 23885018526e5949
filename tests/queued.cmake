# Queued delivery with a receipt for every notification, against a sink in its own process.
add_executable(queued_sink_child queued_sink_child.cpp)
target_link_libraries(queued_sink_child PRIVATE kvnet)
kvnet_add_test(test_queued_delivery queued_delivery_test.cpp TIMEOUT 180 RESOURCE_LOCK callback_ports)
target_include_directories(test_queued_delivery PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
target_compile_definitions(test_queued_delivery PRIVATE
    QUEUED_SINK_CHILD="$<TARGET_FILE:queued_sink_child>")
add_dependencies(test_queued_delivery queued_sink_child)
add_executable(queued_no_thread_child queued_no_thread_child.cpp)
target_link_libraries(queued_no_thread_child PRIVATE kvnet)
target_compile_definitions(test_queued_delivery PRIVATE
    QUEUED_NO_THREAD_CHILD="$<TARGET_FILE:queued_no_thread_child>")
add_dependencies(test_queued_delivery queued_no_thread_child)
