# Install helpers for the components that the Debian packages are made of (KovaPackaging.cmake).

# kvnet_install_man_page(SOURCE [COMPONENT name])
# Installs the manual page SOURCE (a file named like kvnet.1, in the source or build tree)
# compressed the way Debian asks (gzip -9n: best compression, no name or time stamp) as
# share/man/man<section>/<name>.gz, in COMPONENT (default: tools).
function(kvnet_install_man_page source)
    cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
    if(NOT ARG_COMPONENT)
        set(ARG_COMPONENT tools)
    endif()
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(name ${source} NAME)
    if(NOT name MATCHES "\\.([1-9])$")
        message(FATAL_ERROR "kvnet_install_man_page: ${name} does not end in a section number")
    endif()
    set(section ${CMAKE_MATCH_1})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${out}
        DEPENDS ${source} COMMENT "Compressing the manual page ${name}" VERBATIM)
    add_custom_target(man_page_${name} ALL DEPENDS ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
        COMPONENT ${ARG_COMPONENT})
endfunction()
