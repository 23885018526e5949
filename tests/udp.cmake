# Tests of this area are added here with kvnet_add_test.
kvnet_add_test(test_udp_connection udp_connection_test.cpp)
kvnet_add_test(test_udp_server udp_server_test.cpp)
