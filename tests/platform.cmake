# Tests of the system layer's own units (platform/).
# The layer stands on the support library and the system alone, so its units are built again
# here, where their internal functions are reachable.
include(${PROJECT_SOURCE_DIR}/kvnet/src/platform/sources.cmake)
set(_kvnet_platform_units ${KVNET_PLATFORM_SOURCES})
list(TRANSFORM _kvnet_platform_units PREPEND ${PROJECT_SOURCE_DIR}/kvnet/)
add_library(kvnet_platform_static STATIC ${_kvnet_platform_units})
target_include_directories(kvnet_platform_static PUBLIC ${PROJECT_SOURCE_DIR}/kvnet/src)
target_link_libraries(kvnet_platform_static PUBLIC kvsupt)

kvnet_add_test(test_platform platform_test.cpp LIBS kvnet_platform_static)
