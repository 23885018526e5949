# Local pipe transport: client and accepted connections, the server, and peers in other
# processes (the helper pipe_peer).
add_executable(pipe_peer pipe_peer.cpp)
target_link_libraries(pipe_peer PRIVATE kvnet)

kvnet_add_test(test_pipe_connection pipe_connection_test.cpp)
kvnet_add_test(test_pipe_server pipe_server_test.cpp)
kvnet_add_test(test_pipe_process pipe_process_test.cpp)
add_dependencies(test_pipe_process pipe_peer)
kvnet_add_test(test_interrupted_read interrupted_read_test.cpp)

# Local security of the socket files; pipe_intruder plays another local user.
add_executable(pipe_intruder pipe_intruder.cpp)
# The package install test makes and removes the default pipe directory this test looks at.
kvnet_add_test(test_pipe_security pipe_security_test.cpp RESOURCE_LOCK default_pipe_directory)
add_dependencies(test_pipe_security pipe_intruder)

# The servers of every transport destroyed while another thread waits, and inherited by a
# forked child.
kvnet_add_test(test_server_lifetime server_lifetime_test.cpp)
