# Tests of the callback sink's engine, unit by unit (sink/).

# Message assembly is pure: its one source is built into the test.
kvnet_add_test(test_sink_assembly sink_assembly_test.cpp
               ${PROJECT_SOURCE_DIR}/kvnet/src/sink/Assembly.cpp)
target_include_directories(test_sink_assembly PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
