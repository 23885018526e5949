# The callback sink, in process and across processes.
add_executable(sink_child sink_child.cpp)
target_link_libraries(sink_child PRIVATE kvnet)
kvnet_add_test(test_callback_sink callback_sink_test.cpp TIMEOUT 180 RESOURCE_LOCK callback_ports)
target_compile_definitions(test_callback_sink PRIVATE SINK_CHILD="$<TARGET_FILE:sink_child>")
add_dependencies(test_callback_sink sink_child)
kvnet_add_test(test_notify_confirm_sink notify_confirm_sink_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
# Pipe sinks' names: claimed, never taken over from a live socket; sinks in process-id
# namespaces of their own (as root) share one pipe directory.
kvnet_add_test(test_sink_names sink_names_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
target_compile_definitions(test_sink_names PRIVATE SINK_CHILD="$<TARGET_FILE:sink_child>")
add_dependencies(test_sink_names sink_child)
# Sinks set up by options: chosen pipe names, fixed ports, bind and advertised addresses, the
# records the sinks keep of themselves.
add_executable(named_sink named_sink.cpp)
target_link_libraries(named_sink PRIVATE kvnet)
kvnet_add_test(test_sink_options sink_options_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
target_compile_definitions(test_sink_options PRIVATE NAMED_SINK="$<TARGET_FILE:named_sink>")
add_dependencies(test_sink_options named_sink)
