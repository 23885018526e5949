# Tests of the notifier's engine, unit by unit (notify/).
kvnet_add_test(test_notify_units notify_units_test.cpp)
target_include_directories(test_notify_units PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
kvnet_add_test(test_kept_ring kept_ring_test.cpp)
target_include_directories(test_kept_ring PRIVATE ${PROJECT_SOURCE_DIR}/kvnet/src)
