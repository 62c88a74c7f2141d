# Header-only libraries from the build machine's Debian packages
# (scripts/install-deps.sh): xxhash.h (libxxhash-dev) and RapidJSON
# (rapidjson-dev). Each is copied at configure time into the build tree and
# given to the targets that use it as a system folder holding only that
# library, so that the mingw-w64 and aarch64 cross compilers see none of the
# build machine's other headers.
#
#   varnelo_host_header(TARGET NAME PATH)  an INTERFACE target TARGET whose
#                                          include folder holds a copy of
#                                          /usr/include/PATH (a file or a
#                                          folder); NAME names the package
#                                          in the error when it is missing
function(varnelo_host_header target package path)
    set(source /usr/include/${path})
    if(NOT EXISTS ${source})
        message(FATAL_ERROR "${source} is missing: install ${package} (scripts/install-deps.sh)")
    endif()
    set(folder ${PROJECT_BINARY_DIR}/host_headers/${target})
    file(COPY ${source} DESTINATION ${folder})
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${folder})
    if(IS_DIRECTORY ${source})
        file(GLOB_RECURSE watched ${source}/*)
    else()
        set(watched ${source})
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})
endfunction()

varnelo_host_header(varnelo_xxhash libxxhash-dev xxhash.h)
varnelo_host_header(varnelo_rapidjson rapidjson-dev rapidjson)
