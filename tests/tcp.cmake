# Tests of this area are added here with kvnet_add_test.
add_executable(tcp_fd_probe tcp_fd_probe.cpp)
add_executable(tcp_peer tcp_peer.cpp)
target_link_libraries(tcp_peer PRIVATE kvnet)

kvnet_add_test(test_tcp_server tcp_server_test.cpp)
add_dependencies(test_tcp_server tcp_fd_probe)
kvnet_add_test(test_tcp_connection tcp_connection_test.cpp)
add_dependencies(test_tcp_connection tcp_peer)
kvnet_add_test(test_tcp_ssl tcp_ssl_test.cpp)
kvnet_add_test(test_tcp_resolve tcp_resolve_test.cpp)
