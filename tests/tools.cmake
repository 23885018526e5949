# The kvnet command and the examples, run as a user runs them.
if(KVNET_BUILD_TOOLS)
    kvnet_add_test(test_tools tools_test.cpp TIMEOUT 120 RESOURCE_LOCK callback_ports)
    target_compile_definitions(test_tools PRIVATE
        KVNET_TOOL="$<TARGET_FILE:kvnet_tool>"
        KVNET_RECEIVER="$<TARGET_FILE:kvnet_example_receiver>"
        KVNET_NOTIFIER="$<TARGET_FILE:kvnet_example_notifier>"
        KVNET_MAN_PAGE="${PROJECT_BINARY_DIR}/tools/kvnet.1"
        KVNET_COMPLETION="${PROJECT_SOURCE_DIR}/tools/kvnet.bash"
        KVNET_BUILD_DIR="${PROJECT_BINARY_DIR}"
        KVNET_CMAKE="${CMAKE_COMMAND}"
        KVNET_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}"
        KVNET_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}"
        KVNET_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}")
    add_dependencies(test_tools kvnet_tool kvnet_man kvnet_example_receiver kvnet_example_notifier)
endif()

# The manual page and the help texts list the same options and JSON fields.
if(KVNET_BUILD_TOOLS)
    add_test(NAME man_page_matches_help
        COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:kvnet_tool>
            -DMAN_PAGE=${PROJECT_BINARY_DIR}/tools/kvnet.1
            -P ${CMAKE_CURRENT_SOURCE_DIR}/docs/ManHelpTest.cmake)
    set_tests_properties(man_page_matches_help PROPERTIES TIMEOUT 60)
endif()

# The README's C++ blocks build as written.
add_test(NAME readme_programs_build
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/readme-test -DCXX=${CMAKE_CXX_COMPILER}
        "-DINCLUDES=${KVNET_PUBLIC_INCLUDE_DIR}$<SEMICOLON>${KVNET_GENERATED_INCLUDE_DIR}"
        "-DLIBS=$<TARGET_FILE:kvnet>$<SEMICOLON>$<TARGET_FILE:kvsupt>"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/docs/ReadmeTest.cmake)
set_tests_properties(readme_programs_build PROPERTIES TIMEOUT 120)

# kvnet list over sinks in processes of their own.
if(KVNET_BUILD_TOOLS)
    kvnet_add_test(test_tool_list tool_list_test.cpp TIMEOUT 60)
    target_compile_definitions(test_tool_list PRIVATE KVNET_TOOL="$<TARGET_FILE:kvnet_tool>"
                                                      NAMED_SINK="$<TARGET_FILE:named_sink>")
    add_dependencies(test_tool_list kvnet_tool named_sink)
endif()
