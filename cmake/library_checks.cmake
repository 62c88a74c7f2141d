# The checks of the built library: its export and import tables, that it
# holds no AVX2 or AVX-512 instruction outside the vector kernels (which run
# only after a processor check), and its protections (see VARNELO_HARDENING).
# A test build runs each as a test of the same name; the target
# library_checks runs them all in any build, tests or not, and fails when one
# fails (scripts/package.sh runs it on the libraries it packs).
#
# Sets VARNELO_LIBRARY_CHECKS to the checks' names and VARNELO_CHECK_<name>
# to each one's command.
set(VARNELO_CHECK_SCRIPTS "${PROJECT_SOURCE_DIR}/tests")
if(WIN32)
    find_program(VARNELO_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
else()
    find_program(VARNELO_OBJDUMP NAMES objdump REQUIRED)
endif()
# A sanitizer build's library also needs the sanitizers' runtimes.
if(VARNELO_SANITIZE OR VARNELO_TSAN)
    set(VARNELO_LIBRARY_RUNTIME sanitized)
else()
    set(VARNELO_LIBRARY_RUNTIME plain)
endif()

set(VARNELO_LIBRARY_CHECKS library_tables)
set(VARNELO_CHECK_library_tables sh "${VARNELO_CHECK_SCRIPTS}/check_library_tables.sh" "${VARNELO_OBJDUMP}"
    "$<TARGET_FILE:varnelo>" "${PROJECT_VERSION}" "${PROJECT_SOURCE_DIR}/LICENSE" ${VARNELO_LIBRARY_RUNTIME})

# The plug-in stays read-only: no call that writes, renames or removes a
# file in its import table.
list(APPEND VARNELO_LIBRARY_CHECKS plugin_reads_only)
set(VARNELO_CHECK_plugin_reads_only sh "${VARNELO_CHECK_SCRIPTS}/check_plugin_reads_only.sh" "${VARNELO_OBJDUMP}"
    "$<TARGET_FILE:varnelo>")

# The archive library's tables, by a script of its own, so that the
# plug-in's check above stays as it is.
list(APPEND VARNELO_LIBRARY_CHECKS archive_tables)
set(VARNELO_CHECK_archive_tables sh "${VARNELO_CHECK_SCRIPTS}/check_archive_tables.sh" "${VARNELO_OBJDUMP}"
    "$<TARGET_FILE:varnelo_archive>" "${PROJECT_SOURCE_DIR}/include/varnelo_archive.h" "${PROJECT_VERSION_MAJOR}"
    ${VARNELO_LIBRARY_RUNTIME})

if(VARNELO_X86_64)
    list(APPEND VARNELO_LIBRARY_CHECKS vector_code archive_vector_code)
    set(VARNELO_CHECK_vector_code sh "${VARNELO_CHECK_SCRIPTS}/check_vector_code.sh" "${VARNELO_OBJDUMP}"
        "$<TARGET_FILE:varnelo>")
    set(VARNELO_CHECK_archive_vector_code sh "${VARNELO_CHECK_SCRIPTS}/check_vector_code.sh" "${VARNELO_OBJDUMP}"
        "$<TARGET_FILE:varnelo_archive>")
endif()

if(VARNELO_HARDENING)
    if(WIN32)
        set(VARNELO_READELF "-") # a DLL's checks need no readelf
    else()
        find_program(VARNELO_READELF NAMES readelf REQUIRED)
    endif()
    set(VARNELO_HARDENING_EXPECT "fortify=$<IF:$<BOOL:${VARNELO_FORTIFY}>,yes,no>"
        "endbr=$<IF:$<BOOL:${VARNELO_BRANCH_PADS}>,yes,no>")
    list(APPEND VARNELO_LIBRARY_CHECKS library_hardening)
    set(VARNELO_CHECK_library_hardening sh "${VARNELO_CHECK_SCRIPTS}/check_hardening.sh" "${VARNELO_OBJDUMP}"
        "${VARNELO_READELF}" "$<TARGET_FILE:varnelo>" ${VARNELO_HARDENING_EXPECT})
    # The archive library is built fortified too, but none of its C library
    # calls has a size that the compiler knows, so no __*_chk call is there
    # to be found; the other protections are checked as the plug-in's are.
    list(APPEND VARNELO_LIBRARY_CHECKS archive_hardening)
    set(VARNELO_CHECK_archive_hardening sh "${VARNELO_CHECK_SCRIPTS}/check_hardening.sh" "${VARNELO_OBJDUMP}"
        "${VARNELO_READELF}" "$<TARGET_FILE:varnelo_archive>" fortify=no
        "endbr=$<IF:$<BOOL:${VARNELO_BRANCH_PADS}>,yes,no>")
endif()

set(VARNELO_CHECK_COMMANDS)
foreach(check IN LISTS VARNELO_LIBRARY_CHECKS)
    list(APPEND VARNELO_CHECK_COMMANDS COMMAND ${VARNELO_CHECK_${check}})
endforeach()
add_custom_target(library_checks ${VARNELO_CHECK_COMMANDS} VERBATIM)
add_dependencies(library_checks varnelo varnelo_archive)
