# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): adds what CPack
# cannot write. For each package: its Multi-Arch field (CPACK_KVNET_MULTIARCH_<package>), and
# its programs and libraries stripped of the compiler's notes as dh_strip does; for the library
# packages a symbols file, and no maintainer scripts (CPack writes ldconfig calls into them; the
# ldconfig trigger in the triggers file does that work).
cmake_minimum_required(VERSION 3.25)

foreach(tool dpkg-deb dpkg-gensymbols strip)
    find_program(KVNET_${tool} ${tool})
    if(NOT KVNET_${tool})
        message(FATAL_ERROR "completing the Debian packages needs ${tool} (apt-get install dpkg-dev)")
    endif()
endforeach()

function(kvnet_deb_run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

foreach(deb ${CPACK_PACKAGE_FILES})
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    kvnet_deb_run("dpkg-deb -f ${deb}" ${KVNET_dpkg-deb} -f ${deb} Package)
    string(STRIP "${run_output}" pkg)
    get_filename_component(tree ${deb} DIRECTORY)
    set(tree ${tree}/finish-${pkg})
    file(REMOVE_RECURSE ${tree})
    kvnet_deb_run("dpkg-deb -R ${deb}" ${KVNET_dpkg-deb} -R ${deb} ${tree})

    # The .comment section only names the compiler's version.
    file(GLOB_RECURSE elves ${tree}/usr/bin/* ${tree}/usr/lib/*.so.*)
    set(stripped FALSE)
    foreach(elf ${elves})
        if(NOT IS_SYMLINK ${elf})
            kvnet_deb_run("strip ${elf}" ${KVNET_strip} --remove-section=.comment
                --remove-section=.note ${elf})
            set(stripped TRUE)
        endif()
    endforeach()
    if(stripped)
        file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
        list(SORT files)
        set(md5sums "")
        foreach(file ${files})
            if(NOT file MATCHES "^DEBIAN/" AND NOT IS_SYMLINK ${tree}/${file})
                file(MD5 ${tree}/${file} sum)
                string(APPEND md5sums "${sum}  ${file}\n")
            endif()
        endforeach()
        file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
    endif()

    file(READ ${tree}/DEBIAN/control control)
    set(multiarch "${CPACK_KVNET_MULTIARCH_${pkg}}")
    if(multiarch AND NOT control MATCHES "(^|\n)Multi-Arch:")
        string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n"
            control "${control}")
        file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()

    if(pkg IN_LIST CPACK_KVNET_LIBRARY_PACKAGES)
        foreach(script postinst postrm)
            if(EXISTS ${tree}/DEBIAN/${script})
                file(READ ${tree}/DEBIAN/${script} text)
                string(REGEX REPLACE "#[^\n]*\n|set -e|ldconfig|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|fi|[ \t\n]"
                    "" rest "${text}")
                if(NOT rest STREQUAL "")
                    message(FATAL_ERROR "${pkg}'s ${script} does more than call ldconfig:\n${text}")
                endif()
                file(REMOVE ${tree}/DEBIAN/${script})
            endif()
        endforeach()
        # Every exported symbol at this version: programs built against it need at least this
        # release, as the shlibs file says; dpkg-shlibdeps prefers this file.
        file(GLOB_RECURSE libs ${tree}/usr/lib/*.so.*)
        set(args "")
        foreach(lib ${libs})
            if(NOT IS_SYMLINK ${lib})
                list(APPEND args -e${lib})
            endif()
        endforeach()
        kvnet_deb_run("dpkg-gensymbols for ${pkg}" ${CMAKE_COMMAND} -E chdir ${tree}
            ${KVNET_dpkg-gensymbols} -p${pkg} -P${tree} -v${CPACK_KVNET_UPSTREAM_VERSION}
            -O${tree}/DEBIAN/symbols -q ${args})
        # Programs built against the library are built with the -dev package.
        file(READ ${tree}/DEBIAN/symbols symbols)
        string(REGEX REPLACE "(#MINVER#\n)" "\\1* Build-Depends-Package: ${CPACK_KVNET_DEV_PACKAGE}\n"
            symbols "${symbols}")
        file(WRITE ${tree}/DEBIAN/symbols "${symbols}")
        file(CHMOD ${tree}/DEBIAN/symbols FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()

    kvnet_deb_run("dpkg-deb -b ${tree}" ${KVNET_dpkg-deb} --root-owner-group -b ${tree} ${deb})
    file(REMOVE_RECURSE ${tree})
    message(STATUS "completed ${deb}")
endforeach()
