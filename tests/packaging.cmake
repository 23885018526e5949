# The Debian packages: built by cpack from a fresh tree for /usr, checked by lintian, unpacked
# and used. The nested build is plain, so this runs in the plain build only.
if(KVNET_SANITIZE STREQUAL "")
    set(_kvnet_pkg_args
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-test
        -DCONSUMER_SRC=${CMAKE_CURRENT_SOURCE_DIR}/consumer -DCXX=${CMAKE_CXX_COMPILER}
        -DGENERATOR=${CMAKE_GENERATOR} -DEXPECTED_VERSION=${PROJECT_VERSION} -DJOBS=4
        -DDOCS=${PROJECT_SOURCE_DIR}/docs/packaging.md)
    foreach(step build lintian contents)
        add_test(NAME package_${step}
            COMMAND ${CMAKE_COMMAND} -DSTEP=${step} ${_kvnet_pkg_args}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/PackageTest.cmake)
        set_tests_properties(package_${step} PROPERTIES LABELS packaging TIMEOUT 600
            SKIP_REGULAR_EXPRESSION "the Debian packages are not tested")
    endforeach()
    set_tests_properties(package_build PROPERTIES FIXTURES_SETUP kvnet_packages)
    set_tests_properties(package_lintian PROPERTIES FIXTURES_REQUIRED kvnet_packages
        SKIP_REGULAR_EXPRESSION "the Debian packages are not tested;lintian is not installed")
    # The packaged kvnet demo uses the sink's default callback ports.
    set_tests_properties(package_contents PROPERTIES FIXTURES_REQUIRED kvnet_packages
        RESOURCE_LOCK callback_ports)

    # The packages installed on this machine with apt, used as a user would, and purged again:
    # only as root, and only when KVNET_TEST_INSTALL_PACKAGES=1 allows it (.ci/run does).
    add_test(NAME package_install
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_test.sh
            ${CMAKE_CURRENT_BINARY_DIR}/package-test/debs ${CMAKE_CURRENT_BINARY_DIR}/package-install
            ${CMAKE_CURRENT_SOURCE_DIR}/consumer ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR}
            ${PROJECT_VERSION})
    # After the contents step, which unpacks the same files; one machine-wide install at a time.
    set_tests_properties(package_install PROPERTIES LABELS packaging TIMEOUT 600
        FIXTURES_REQUIRED kvnet_packages DEPENDS package_contents RESOURCE_LOCK "system_packages;default_pipe_directory"
        SKIP_RETURN_CODE 77)

    # tools/abi-check itself, on small libraries it builds.
    add_test(NAME abi_check
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/abi_check_test.sh
            ${PROJECT_SOURCE_DIR}/tools/abi-check ${CMAKE_CXX_COMPILER}
            ${CMAKE_CURRENT_BINARY_DIR}/abi-check-test)
    set_tests_properties(abi_check PROPERTIES LABELS packaging TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
