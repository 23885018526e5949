# Debian packages of the install components, named the way Debian names them:
#   libkvsupt<N>   component libkvsupt  libkvsupt.so.<N>*
#   libkvnet<N>    component libkvnet   libkvnet.so.<N>*
#   libkvnet-dev   component dev        headers, .so links, CMake package, pkg-config files
#   kvnet-tools    component tools      the kvnet command, its man page, shell completion and
#                                       the capture dissector
#   libkvnet-common component common   the pipe directory: its tmpfiles.d entry, and the group
#                                       kvnet and the directory made at install (maintainer
#                                       scripts in cmake/debian/)
# <N> is the SONAME's number, the project's major version. One runtime package per library:
# other programs of the suite may use libkvsupt without libkvnet.
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, so the libraries go to
# the multiarch directory: the package preset (cmake --preset package, cmake --build --preset
# package, cpack --preset package).

# A placeholder that reaches no one: packages for others to install need a real address.
set(KVNET_PACKAGE_CONTACT "libkvnet maintainers <maintainers@libkvnet.invalid>"
    CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")
set(KVNET_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

set(_kvnet_soname ${PROJECT_VERSION_MAJOR})
set(_kvnet_deb_version ${PROJECT_VERSION}-${KVNET_DEBIAN_REVISION})
set(_kvnet_components common libkvsupt libkvnet dev)
if(KVNET_BUILD_TOOLS)
    list(APPEND _kvnet_components tools)
endif()
set(_kvnet_package_libkvsupt libkvsupt${_kvnet_soname})
set(_kvnet_package_libkvnet libkvnet${_kvnet_soname})
set(_kvnet_package_dev libkvnet-dev)
set(_kvnet_package_tools kvnet-tools)
set(_kvnet_package_common libkvnet-common)

# The pipe directory that the library uses when KVNET_PIPE_DIR is not set.
set(KVNET_DEFAULT_PIPE_DIR /opt/kova/quillbox/var/lib/tarvelline/shrsvc)
set(KVNET_PIPE_GROUP kvnet)
foreach(script postinst postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/common.${script}.in
        ${CMAKE_CURRENT_BINARY_DIR}/debian/common/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/tmpfiles.conf.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/common/tmpfiles.conf @ONLY)
# Only for the package: an install elsewhere leaves the system's directories to its owner.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/common/tmpfiles.conf
    DESTINATION lib/tmpfiles.d RENAME ${_kvnet_package_common}.conf
    COMPONENT common EXCLUDE_FROM_ALL)

# Each package's copyright file and Debian changelog, generated from the version. They are
# only for the packages: a plain `cmake --install` leaves them out.
string(TIMESTAMP KVNET_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_kvnet_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_kvnet_deb_dir}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${_kvnet_deb_dir}/copyright @ONLY)
# gzip -n: no name or time stamp in the header, so equal text gives equal bytes.
execute_process(COMMAND gzip -9nc ${_kvnet_deb_dir}/changelog
    OUTPUT_FILE ${_kvnet_deb_dir}/changelog.Debian.gz RESULT_VARIABLE _kvnet_rc)
if(NOT _kvnet_rc EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed (${_kvnet_rc})")
endif()
foreach(comp ${_kvnet_components})
    install(FILES ${_kvnet_deb_dir}/copyright ${_kvnet_deb_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_kvnet_package_${comp}}
        COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KVNET_PACKAGE_CONTACT}")
# Each package has its own synopsis (the first line of its description); an empty summary keeps
# CPack from putting the project's one in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENTS_ALL ${_kvnet_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# Multi-Arch, and the ldconfig calls CPack puts into the libraries' scripts beside the trigger,
# are beyond CPack: this script mends the packages it made.
# CPack hands every CPACK_ variable on to that script.
set(CPACK_KVNET_MULTIARCH_${_kvnet_package_libkvsupt} same)
set(CPACK_KVNET_MULTIARCH_${_kvnet_package_libkvnet} same)
set(CPACK_KVNET_MULTIARCH_${_kvnet_package_dev} same)
set(CPACK_KVNET_MULTIARCH_${_kvnet_package_common} foreign)
set(CPACK_KVNET_LIBRARY_PACKAGES ${_kvnet_package_libkvsupt} ${_kvnet_package_libkvnet})
set(CPACK_KVNET_UPSTREAM_VERSION ${PROJECT_VERSION})
set(CPACK_KVNET_DEV_PACKAGE ${_kvnet_package_dev})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/FinishDebianPackages.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KVNET_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE kvnet)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the system's libraries come from dpkg-shlibdeps; on our own libraries from
# the component dependencies below, at exactly this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/kvsupt ${CMAKE_BINARY_DIR}/kvnet)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The shlibs file tells dpkg-shlibdeps of programs built against the libraries which package
# to depend on; a library of the same SONAME only ever gains symbols.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_COMPONENT_LIBKVNET_DEPENDS libkvsupt)
# The library needs its pipe directory. At least, not exactly, this version: a later SONAME's
# library may share it with this one.
set(CPACK_DEBIAN_LIBKVNET_PACKAGE_DEPENDS "${_kvnet_package_common} (>= ${_kvnet_deb_version})")
set(CPACK_COMPONENT_DEV_DEPENDS libkvnet libkvsupt)
set(CPACK_COMPONENT_TOOLS_DEPENDS libkvnet libkvsupt)
foreach(comp ${_kvnet_components})
    string(TOUPPER ${comp} COMP)
    set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${_kvnet_package_${comp}})
endforeach()
set(CPACK_DEBIAN_LIBKVSUPT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKVNET_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
# addgroup, in postinst.
set(CPACK_DEBIAN_COMMON_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_COMMON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/debian/common/postinst ${CMAKE_CURRENT_BINARY_DIR}/debian/common/postrm)
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries' triggers file: ldconfig runs once after all packages are unpacked.
set(CPACK_DEBIAN_LIBKVSUPT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_LIBKVNET_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

set(CPACK_DEBIAN_LIBKVSUPT_DESCRIPTION "support library of libkvnet
Reference counting, strings, exceptions, logging, locks, threads and events,
as used by libkvnet and the services built on it.

This package holds the shared library.")
set(CPACK_DEBIAN_LIBKVNET_DESCRIPTION "typed messages and cross-process notifications
Typed values in one fixed network-byte-order encoding over TCP, UDP, local
pipes (Unix-domain sockets) and an in-memory buffer, and cross-process
notifications from proxy dependents to a callback sink.

This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of libkvnet and libkvsupt
Typed values in one fixed network-byte-order encoding over TCP, UDP, local
pipes and an in-memory buffer, and cross-process notifications.

This package holds the headers, the links to the shared libraries, the
CMake package (find_package(kvnet)) and the pkg-config files.")
set(CPACK_DEBIAN_COMMON_DESCRIPTION "pipe directory of libkvnet
Typed values in one fixed network-byte-order encoding over TCP, UDP, local
pipes and an in-memory buffer, and cross-process notifications.

This package makes the directory where local pipe sinks put their socket
files, ${KVNET_DEFAULT_PIPE_DIR}, owned by root and the
group ${KVNET_PIPE_GROUP} (mode 3770): root and the members of ${KVNET_PIPE_GROUP} may run sinks
there and notify each other.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and capture dissector of libkvnet
The kvnet command runs a callback sink and prints what arrives, sends
notifications to a sink, and demonstrates a notification over each transport.

This package also holds its manual page, its bash completion and a Lua
dissector that lets Wireshark and tshark decode the messages in a capture.")

include(CPack)
