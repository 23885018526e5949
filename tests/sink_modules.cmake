# Tests of the callback sink's engine, unit by unit (sink/).

# Message assembly is pure: its one source is built into the test.
kvnet_add_test(test_sink_assembly sink_assembly_test.cpp
               ${PROJECT_SOURCE_DIR}/kvnet/src/sink/Assembly.cpp)
target_include_directories(test_sink_assembly PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)

# The loop driven a turn at a time by the test's thread: the engine's sources are built into
# the test (the library keeps them hidden), over the public classes of the library.
set(_sink_turn_sources)
foreach(unit sink/Answers sink/Assembly sink/ByteBuffer sink/Dispatch sink/Eviction
             sink/Gathered sink/Intake sink/Lifecycle sink/Loop sink/Reading sink/Records platform/AcceptErrors
             platform/Descriptor platform/Io platform/Poller platform/Socket platform/SocketOps
             platform/Stream platform/Wake)
    list(APPEND _sink_turn_sources ${PROJECT_SOURCE_DIR}/kvnet/src/${unit}.cpp)
endforeach()
kvnet_add_test(test_sink_turn sink_turn_test.cpp ${_sink_turn_sources})
target_include_directories(test_sink_turn PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
