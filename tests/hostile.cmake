# Reliability under hostile peers, descriptor exhaustion and load.
kvnet_add_test(test_hostile_sink hostile_sink_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
add_executable(exhaust_sink exhaust_sink.cpp)
target_link_libraries(exhaust_sink PRIVATE kvnet)
kvnet_add_test(test_hostile_exhaustion hostile_exhaustion_test.cpp TIMEOUT 60
               RESOURCE_LOCK callback_ports)
add_dependencies(test_hostile_exhaustion exhaust_sink)
