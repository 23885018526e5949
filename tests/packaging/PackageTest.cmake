# The Debian packages, one step per run:
#   build     configures a fresh tree for /usr with Debian's hardening flags, builds it and
#             makes the packages with cpack
#   lintian   runs lintian -I over them: no error, and no warning but those that DOCS (the
#             packaging page) justifies in its table of lintian tags
#   contents  checks what each package holds and declares, unpacks them all into one root
#             (dpkg -x), builds the consumer against that root and runs the packaged kvnet
# Run with: cmake -DSTEP=... -DSOURCE_DIR=... -DWORK_DIR=... -DCONSUMER_SRC=... -DCXX=...
#           -DGENERATOR=... -DEXPECTED_VERSION=... [-DJOBS=n] [-DDOCS=...] -P PackageTest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var STEP SOURCE_DIR WORK_DIR CONSUMER_SRC CXX GENERATOR EXPECTED_VERSION)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "PackageTest.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT JOBS)
    set(JOBS 4)
endif()
include(${CONSUMER_SRC}/CheckInstalled.cmake)

# Without Debian's packaging tools there is nothing to build or check: each step says so and
# stops (the test counts as skipped).
foreach(tool dpkg-shlibdeps dpkg-architecture dpkg-buildflags file readelf)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
        message(STATUS "the Debian packages are not tested: ${tool} is not installed "
            "(apt-get install dpkg-dev file binutils)")
        return()
    endif()
endforeach()

set(build ${WORK_DIR}/build)
set(debs ${WORK_DIR}/debs)
string(REGEX MATCH "^[0-9]+" soname "${EXPECTED_VERSION}")
set(deb_version ${EXPECTED_VERSION}-1)
set(packages libkvnet-common libkvsupt${soname} libkvnet${soname} libkvnet-dev kvnet-tools)

# The one .deb of each package, in deb_<package>.
function(find_debs)
    foreach(pkg ${packages})
        file(GLOB found ${debs}/${pkg}_${deb_version}_*.deb)
        list(LENGTH found n)
        if(NOT n EQUAL 1)
            file(GLOB all ${debs}/*.deb)
            message(FATAL_ERROR "expected one ${pkg}_${deb_version}_<arch>.deb, found: ${all}")
        endif()
        set(deb_${pkg} ${found} PARENT_SCOPE)
    endforeach()
endfunction()

if(STEP STREQUAL "build")
    file(REMOVE_RECURSE ${WORK_DIR})
    file(MAKE_DIRECTORY ${WORK_DIR})
    # As the package preset builds: Debian's flags, hardening included, and the prefix /usr.
    kvnet_run("configuring the package build" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
        -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_INSTALL_PREFIX=/usr
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVNET_WERROR=ON -DKVNET_BUILD_TESTS=OFF
        -DKVNET_BUILD_BENCH=OFF -DKVNET_BUILD_TOOLS=ON -DKVNET_DEBIAN_BUILD_FLAGS=ON)
    kvnet_run("building for the packages" ${CMAKE_COMMAND} --build ${build} -j ${JOBS})
    execute_process(COMMAND cpack -G DEB -B ${debs} WORKING_DIRECTORY ${build}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cpack failed (${rc}):\n${out}\n${err}")
    endif()
    find_debs()
    message(STATUS "packages built in ${debs}")

elseif(STEP STREQUAL "lintian")
    find_program(LINTIAN lintian)
    if(NOT LINTIAN)
        message(STATUS "lintian is not installed (apt-get install lintian): the packages are not checked")
        return()
    endif()
    find_debs()
    set(all "")
    foreach(pkg ${packages})
        list(APPEND all ${deb_${pkg}})
    endforeach()
    # The justified tags: the first column of the rows "| `tag` | ..." of the packaging page.
    set(justified "")
    if(DOCS)
        file(STRINGS ${DOCS} rows REGEX "^\\| `[a-z0-9.+-]+` \\|")
        foreach(row ${rows})
            string(REGEX MATCH "^\\| `([^`]+)`" _ "${row}")
            list(APPEND justified ${CMAKE_MATCH_1})
        endforeach()
    endif()
    execute_process(COMMAND ${LINTIAN} -I --fail-on error ${all}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "lintian says:\n${out}")
    string(REGEX MATCHALL "(^|\n)[EW]: [^:]+: [^ \n]+" found "${out}")
    set(unjustified "")
    foreach(line ${found})
        string(REGEX MATCH "[EW]: [^:]+: ([^ \n]+)" _ "${line}")
        if(line MATCHES "E: " OR NOT CMAKE_MATCH_1 IN_LIST justified)
            list(APPEND unjustified "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    if(NOT rc EQUAL 0 OR unjustified)
        message(FATAL_ERROR "lintian found errors, or warnings that ${DOCS} does not justify "
            "(${unjustified}; exit status ${rc}):\n${out}\n${err}")
    endif()

elseif(STEP STREQUAL "contents")
    find_debs()
    execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
        OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT multiarch)
        message(FATAL_ERROR "dpkg-architecture cannot tell the multiarch directory")
    endif()
    set(lib usr/lib/${multiarch})
    # Which package each installed path belongs in; the first matching pattern wins.
    set(rules
        "^usr/share/doc/([^/]+)/" "\\1"
        "^${lib}/libkvsupt\\.so\\.${soname}" libkvsupt${soname}
        "^${lib}/libkvnet\\.so\\.${soname}" libkvnet${soname}
        "^(usr/include/kvnet/|${lib}/lib[a-z]+\\.so$|${lib}/cmake/kvnet/|${lib}/pkgconfig/)" libkvnet-dev
        "^usr/lib/tmpfiles\\.d/libkvnet-common\\.conf$" libkvnet-common
        "^(usr/bin/|usr/share/)" kvnet-tools)
    # Files each package must hold, besides its copyright file and Debian changelog.
    set(must_libkvsupt${soname} ${lib}/libkvsupt.so.${soname} ${lib}/libkvsupt.so.${EXPECTED_VERSION})
    set(must_libkvnet${soname} ${lib}/libkvnet.so.${soname} ${lib}/libkvnet.so.${EXPECTED_VERSION})
    set(must_libkvnet-dev usr/include/kvnet/KovaNet.hpp usr/include/kvnet/KovaVersion.hpp
        ${lib}/libkvnet.so ${lib}/libkvsupt.so ${lib}/cmake/kvnet/kvnetConfig.cmake
        ${lib}/cmake/kvnet/kvnetConfigVersion.cmake ${lib}/pkgconfig/kvnet.pc
        ${lib}/pkgconfig/kvsupt.pc)
    set(must_kvnet-tools usr/bin/kvnet)
    set(must_libkvnet-common usr/lib/tmpfiles.d/libkvnet-common.conf)
    # Dependencies each package must declare: ours at exactly this version, the C library's from
    # dpkg-shlibdeps.
    set(needs_libkvsupt${soname} "libc6 ")
    # The pipe directory's package at least at this version: a later SONAME may share it.
    set(needs_libkvnet${soname} "libkvsupt${soname} (= ${deb_version})" "libc6 "
        "libkvnet-common (>= ${deb_version})")
    set(needs_libkvnet-common "adduser")
    set(needs_libkvnet-dev "libkvsupt${soname} (= ${deb_version})" "libkvnet${soname} (= ${deb_version})")
    set(needs_kvnet-tools "libkvsupt${soname} (= ${deb_version})" "libkvnet${soname} (= ${deb_version})" "libc6 ")
    # Multi-Arch: the libraries and their -dev package may be installed for several
    # architectures at once; the pipe directory's package serves them all. The tool is one.
    set(multiarch_libkvsupt${soname} same)
    set(multiarch_libkvnet${soname} same)
    set(multiarch_libkvnet-dev same)
    set(multiarch_libkvnet-common foreign)
    set(multiarch_kvnet-tools "")

    set(root ${WORK_DIR}/root)
    file(REMOVE_RECURSE ${root} ${WORK_DIR}/control ${WORK_DIR}/consumer)
    set(seen "")
    foreach(pkg ${packages})
        set(deb ${deb_${pkg}})
        kvnet_run("dpkg-deb -f ${deb}" dpkg-deb -f ${deb} Version Depends Multi-Arch)
        if(NOT run_output MATCHES "Version: ${deb_version}\n")
            message(FATAL_ERROR "${pkg} has not version ${deb_version}:\n${run_output}")
        endif()
        string(REGEX MATCH "Multi-Arch: ([a-z]+)" _ "${run_output}")
        if(NOT "${CMAKE_MATCH_1}" STREQUAL "${multiarch_${pkg}}")
            message(FATAL_ERROR "${pkg} says Multi-Arch '${CMAKE_MATCH_1}', not "
                "'${multiarch_${pkg}}':\n${run_output}")
        endif()
        foreach(need ${needs_${pkg}})
            string(FIND "${run_output}" "${need}" at)
            if(at EQUAL -1)
                message(FATAL_ERROR "${pkg} does not depend on ${need}:\n${run_output}")
            endif()
        endforeach()

        kvnet_run("dpkg-deb -c ${deb}" dpkg-deb -c ${deb})
        string(REGEX REPLACE "\n$" "" listing "${run_output}")
        string(REPLACE "\n" ";" listing "${listing}")
        set(files "")
        foreach(line ${listing})
            if(line MATCHES "^[^d][^ ]* +[^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./([^ ]+)")
                list(APPEND files ${CMAKE_MATCH_1})
            endif()
        endforeach()
        foreach(file ${files})
            if(file IN_LIST seen)
                message(FATAL_ERROR "${file} is in two packages; dpkg would refuse to install both")
            endif()
            list(APPEND seen ${file})
            set(owner "")
            set(rest ${rules})
            while(rest AND NOT owner)
                list(POP_FRONT rest pattern package)
                if(file MATCHES "${pattern}")
                    set(owner ${package})
                    if(owner STREQUAL "\\1")
                        set(owner ${CMAKE_MATCH_1})
                    endif()
                endif()
            endwhile()
            if(NOT owner STREQUAL pkg)
                message(FATAL_ERROR "${file} is in ${pkg}; it belongs in ${owner}")
            endif()
        endforeach()
        foreach(file ${must_${pkg}} usr/share/doc/${pkg}/copyright usr/share/doc/${pkg}/changelog.Debian.gz)
            if(NOT file IN_LIST files)
                message(FATAL_ERROR "${pkg} lacks ${file}; it holds: ${files}")
            endif()
        endforeach()

        # A library package tells programs built against it to depend on it, by SONAME, in its
        # shlibs and symbols files; the loader's cache is renewed by the ldconfig trigger alone.
        if(pkg MATCHES "^(lib[a-z]+)${soname}$")
            set(name ${CMAKE_MATCH_1})
            set(control ${WORK_DIR}/control/${pkg})
            file(MAKE_DIRECTORY ${WORK_DIR}/control)
            kvnet_run("dpkg-deb -e ${deb}" dpkg-deb -e ${deb} ${control})
            file(READ ${control}/shlibs shlibs)
            if(NOT shlibs MATCHES "^${name} ${soname} ${pkg} \\(>= ${deb_version}\\)\n?$")
                message(FATAL_ERROR "${pkg}'s shlibs file is wrong:\n${shlibs}")
            endif()
            file(READ ${control}/symbols symbols)
            string(REPLACE "." "\\." v "${EXPECTED_VERSION}")
            if(NOT symbols MATCHES "^${name}\\.so\\.${soname} ${pkg} #MINVER#\n\\* Build-Depends-Package: libkvnet-dev\n( [^ \n]+@Base ${v}\n)+$")
                message(FATAL_ERROR "${pkg}'s symbols file is wrong:\n${symbols}")
            endif()
            file(READ ${control}/triggers triggers)
            if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n")
                message(FATAL_ERROR "${pkg} does not trigger ldconfig:\n${triggers}")
            endif()
            foreach(script preinst postinst prerm postrm)
                if(EXISTS ${control}/${script})
                    file(READ ${control}/${script} text)
                    message(FATAL_ERROR "${pkg} has a ${script}; the trigger is enough:\n${text}")
                endif()
            endforeach()
        endif()
        kvnet_run("dpkg -x ${deb}" dpkg -x ${deb} ${root})
        # The Debian changelog's newest entry is this version.
        kvnet_run("gzip -dc" gzip -dc ${root}/usr/share/doc/${pkg}/changelog.Debian.gz)
        string(REPLACE "." "\\." v "${deb_version}")
        if(NOT run_output MATCHES "^kvnet \\(${v}\\) ")
            message(FATAL_ERROR "${pkg}'s Debian changelog is not for ${deb_version}:\n${run_output}")
        endif()
    endforeach()
    # Whatever a plain install puts in place must be in some package: an install() rule without
    # a component is left out of them all.
    set(full ${WORK_DIR}/full)
    file(REMOVE_RECURSE ${full})
    kvnet_run("cmake --install" ${CMAKE_COMMAND} -E env DESTDIR=${full}
        ${CMAKE_COMMAND} --install ${build})
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${full} ${full}/*)
    foreach(file ${installed})
        if(NOT file IN_LIST seen)
            message(FATAL_ERROR "${file} is installed but in no package (an install() rule without "
                "COMPONENT?)")
        endif()
    endforeach()
    foreach(name kvsupt kvnet)
        kvnet_run("readelf -d" readelf -d ${root}/${lib}/lib${name}.so.${EXPECTED_VERSION})
        if(NOT run_output MATCHES "Library soname: \\[lib${name}\\.so\\.${soname}\\]")
            message(FATAL_ERROR "lib${name}'s SONAME is not lib${name}.so.${soname}:\n${run_output}")
        endif()
    endforeach()
    # Every program and library: no run path (the loader finds /usr's libraries itself), and
    # built hardened: relocations read-only and bound at start.
    foreach(file ${seen})
        if(NOT file MATCHES "^(usr/bin/|${lib}/lib[a-z]+\\.so\\.)" OR IS_SYMLINK ${root}/${file})
            continue()
        endif()
        kvnet_run("readelf -dlW ${file}" readelf -dlW ${root}/${file})
        if(run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
            message(FATAL_ERROR "${file} has a run path: ${CMAKE_MATCH_0}")
        endif()
        if(NOT run_output MATCHES "GNU_RELRO" OR NOT run_output MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW")
            message(FATAL_ERROR "${file} is not linked with -z relro -z now:\n${run_output}")
        endif()
        kvnet_run("readelf --dyn-syms ${file}" readelf --dyn-syms -W ${root}/${file})
        if(NOT run_output MATCHES "__[a-z_]+_chk")
            message(FATAL_ERROR "${file} calls no fortified function: built without _FORTIFY_SOURCE?")
        endif()
    endforeach()
    message(STATUS "each file is in its package; unpacked into ${root}")

    kvnet_check_consumer(/usr ${WORK_DIR}/consumer SYSROOT ${root})
    # Nothing leads the packaged kvnet to the libraries unpacked beside it but the loader's path.
    set(tool ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${lib} ${root}/usr/bin/kvnet)
    # A kvnet from before --version existed answers it with a usage error.
    execute_process(COMMAND ${tool} --help RESULT_VARIABLE rc OUTPUT_VARIABLE run_output)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "kvnet --help failed (${rc}):\n${run_output}")
    endif()
    if(run_output MATCHES "--version")
        execute_process(COMMAND ${tool} --version OUTPUT_VARIABLE run_output)
        string(REPLACE "." "\\." v "${EXPECTED_VERSION}")
        if(NOT run_output MATCHES "^kvnet[^\n]* ${v}(\n| )")
            message(FATAL_ERROR "kvnet --version does not say kvnet ${EXPECTED_VERSION}:\n${run_output}")
        endif()
    else()
        message(STATUS "this kvnet has no --version: its version is not checked")
    endif()
    # The demo's pipes go into a directory of this test's own.
    set(pipe_dir ${WORK_DIR}/pipes)
    file(REMOVE_RECURSE ${pipe_dir})
    file(MAKE_DIRECTORY ${pipe_dir})
    file(CHMOD ${pipe_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_WRITE GROUP_EXECUTE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env KVNET_PIPE_DIR=${pipe_dir} ${tool} demo
        RESULT_VARIABLE rc OUTPUT_VARIABLE run_output ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT run_output MATCHES "every transport worked")
        message(FATAL_ERROR "kvnet demo did not work (${rc}):\n${run_output}\n${err}")
    endif()
    message(STATUS "the packaged kvnet ran --version and demo")
else()
    message(FATAL_ERROR "PackageTest.cmake: unknown STEP ${STEP}")
endif()
