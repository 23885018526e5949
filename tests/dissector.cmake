# The Wireshark dissector, run by tshark over captures the tests write (skipped without tshark).
set(KVNET_DISSECTOR_LUA ${PROJECT_SOURCE_DIR}/tools/wireshark/kvnet.lua)
kvnet_add_test(test_dissector dissector_test.cpp TIMEOUT 120)
target_compile_definitions(test_dissector PRIVATE KVNET_LUA="${KVNET_DISSECTOR_LUA}")
