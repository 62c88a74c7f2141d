# varnelo_link_shared(TARGET MAP): how each of the project's shared
# libraries is named and linked. On Windows the file has no "lib" prefix and
# its import library is NAME.lib (what it exports is the target's own
# affair: a .def file, or dllexport). Elsewhere only the names of the linker
# script MAP are exported, every symbol must resolve at the link, only the
# libraries that are used are recorded, and the file carries the project's
# version, with its major number as the soname's.
function(varnelo_link_shared target map)
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
    else()
        target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" -Wl,--no-undefined -Wl,--as-needed)
        set_target_properties(${target} PROPERTIES
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}
            LINK_DEPENDS ${map})
    endif()
endfunction()
