# The compiler and linker flags of a Debian package build, hardening included, as
# dpkg-buildflags gives them (KVNET_DEBIAN_BUILD_FLAGS, on in the package preset). Included
# before the libraries are defined, so that every target gets them.
option(KVNET_DEBIAN_BUILD_FLAGS
    "Build with the flags of dpkg-buildflags (all hardening features), as a Debian package" OFF)
if(NOT KVNET_DEBIAN_BUILD_FLAGS)
    return()
endif()
find_program(KVNET_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KVNET_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "KVNET_DEBIAN_BUILD_FLAGS needs dpkg-buildflags (apt-get install dpkg-dev)")
endif()
# bindnow and pie too: a library that services load should not leave its GOT writable.
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${KVNET_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE _kvnet_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kvnet_rc)
    if(NOT _kvnet_rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${_kvnet_rc})")
    endif()
endforeach()
# Ordinary variables: the cache keeps what the user gave, these add Debian's to it.
string(APPEND CMAKE_CXX_FLAGS " ${_kvnet_CPPFLAGS} ${_kvnet_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_kvnet_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_kvnet_LDFLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${_kvnet_LDFLAGS}")
message(STATUS "Debian build flags: ${_kvnet_CPPFLAGS} ${_kvnet_CXXFLAGS} | ${_kvnet_LDFLAGS}")
