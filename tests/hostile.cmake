# Reliability under hostile peers, descriptor exhaustion and load.
kvnet_add_test(test_hostile_sink hostile_sink_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
