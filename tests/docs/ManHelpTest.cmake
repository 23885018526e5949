# The manual page and the help texts name the same options, and the same JSON fields of
# `kvnet sink --json`: one cannot gain an option or field that the other lacks.
# Run with: cmake -DTOOL=<kvnet> -DMAN_PAGE=<kvnet.1> -P ManHelpTest.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var TOOL MAN_PAGE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ManHelpTest.cmake: ${var} is not set")
    endif()
endforeach()

# Each match of the regular expression's first group in text, sorted and unique, into out.
function(kvnet_names out regex text)
    string(REGEX MATCHALL "${regex}" found "${text}")
    set(names "")
    foreach(match ${found})
        string(REGEX MATCH "${regex}" _ "${match}")
        list(APPEND names "${CMAKE_MATCH_1}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(SORT names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(kvnet_same what man_names help_names)
    set(only_man ${man_names})
    list(REMOVE_ITEM only_man ${help_names})
    set(only_help ${help_names})
    list(REMOVE_ITEM only_help ${man_names})
    if(only_man OR only_help)
        message(SEND_ERROR "${what} differ: only in the manual page: ${only_man}; only in --help: "
            "${only_help}")
    endif()
endfunction()

set(help "")
foreach(command "" sink notify demo version)
    execute_process(COMMAND ${TOOL} ${command} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out
        ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "kvnet ${command} --help failed (${rc}): ${err}")
    endif()
    string(APPEND help "${out}\n")
    if(command STREQUAL "sink")
        set(sink_help "${out}")
    endif()
endforeach()
file(READ ${MAN_PAGE} page)

# Options: --name in the help texts, \-\-name in the page's source.
kvnet_names(help_options "(--[a-z][a-z-]*)" "${help}")
kvnet_names(man_options "\\\\-\\\\-([a-z][a-z-]*)" "${page}")
list(TRANSFORM man_options PREPEND "--")
kvnet_same("the options" "${man_options}" "${help_options}")

# JSON fields: in the help's --json entry as 'name'; in the page's --json entry as the heads of
# its list of fields (.TP, .B name) and as \(dqname\(dq.
string(REGEX MATCH "\n  --json .*\n  --hex" json_help "${sink_help}")
kvnet_names(help_fields "'([a-z_]+)'" "${json_help}")
string(REGEX MATCH "\n\\.B \\\\-\\\\-json\n.*\n\\.B \\\\-\\\\-hex\n" json_page "${page}")
kvnet_names(man_heads "\n\\.TP\n\\.B ([a-z_]+)\n" "${json_page}")
kvnet_names(man_quoted "\\\\\\(dq([a-z_]+)\\\\\\(dq" "${json_page}")
set(man_fields ${man_heads} ${man_quoted})
list(REMOVE_DUPLICATES man_fields)
if(NOT help_fields OR NOT man_fields)
    message(FATAL_ERROR "no JSON fields found: --help '${json_help}'")
endif()
kvnet_same("the JSON fields" "${man_fields}" "${help_fields}")
message(STATUS "options: ${help_options}\nJSON fields: ${help_fields}")
