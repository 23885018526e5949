# The Wireshark dissector, run by tshark over captures the tests write (skipped without tshark).
set(KVNET_DISSECTOR_LUA ${PROJECT_SOURCE_DIR}/tools/wireshark/kvnet.lua)
kvnet_add_test(test_dissector dissector_test.cpp TIMEOUT 120)
target_compile_definitions(test_dissector PRIVATE KVNET_LUA="${KVNET_DISSECTOR_LUA}")
# The same on a real sink's loopback port, captured while kvnet notify sends to it.
if(KVNET_BUILD_TOOLS)
    kvnet_add_test(test_dissector_live dissector_live_test.cpp TIMEOUT 120
                   RESOURCE_LOCK callback_ports)
    target_compile_definitions(test_dissector_live PRIVATE KVNET_LUA="${KVNET_DISSECTOR_LUA}"
                               KVNET_TOOL="$<TARGET_FILE:kvnet_tool>")
    add_dependencies(test_dissector_live kvnet_tool)
endif()
