# SQLite for the corpus index (varnelo index). Defines the target
# varnelo_sqlite and sets VARNELO_SQLITE_FOUND, or leaves both out (with the
# reason in VARNELO_SQLITE_WHY) where this build has no SQLite: the tool
# then says that index is not available in it.
#
# Linux: Debian's libsqlite3 (libsqlite3-dev). A cross build for another
# processor has none (Debian's is not multiarch-installed).
# Windows: SQLite's amalgamation (sqlite3.c, sqlite3.h) in the folder
# VARNELO_SQLITE_AMALGAMATION, by default build/sqlite-amalgamation, which
# scripts/sqlite-amalgamation.sh makes from Debian's source package. It is
# compiled with the cross compiler into a static library, so varnelo.exe
# still imports only system DLLs; without it, the build has no index.
set(VARNELO_SQLITE_FOUND OFF)
set(VARNELO_SQLITE_WHY "")
if(WIN32)
    set(VARNELO_SQLITE_AMALGAMATION "${PROJECT_SOURCE_DIR}/build/sqlite-amalgamation" CACHE PATH
        "Folder with SQLite's amalgamation (sqlite3.c, sqlite3.h) for the Windows build (scripts/sqlite-amalgamation.sh makes it)")
    set(amalgamation "${VARNELO_SQLITE_AMALGAMATION}")
    set(sqlite_version "")
    if(EXISTS "${amalgamation}/sqlite3.c" AND EXISTS "${amalgamation}/sqlite3.h")
        file(STRINGS "${amalgamation}/sqlite3.h" sqlite_version
            REGEX "^#define SQLITE_VERSION[ \t]+\"[0-9.]+\"" LIMIT_COUNT 1)
        string(REGEX REPLACE "^[^\"]*\"([0-9.]+)\".*$" "\\1" sqlite_version "${sqlite_version}")
    endif()
    if(sqlite_version STREQUAL "")
        set(VARNELO_SQLITE_WHY "this Windows build was made without SQLite, whose source could not be had when it was built")
        message(STATUS "No SQLite amalgamation in ${amalgamation} (scripts/sqlite-amalgamation.sh makes it)")
    else()
        add_library(varnelo_sqlite STATIC "${amalgamation}/sqlite3.c")
        target_include_directories(varnelo_sqlite SYSTEM PUBLIC "${amalgamation}")
        # Serialized threading, as Debian's; no extensions loaded from files;
        # double-quoted strings are names only. Third-party code: built
        # without the project's warnings, its paths kept out of the binary;
        # with the stack protector, as Debian builds its library.
        target_compile_definitions(varnelo_sqlite PRIVATE
            SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
        target_compile_options(varnelo_sqlite PRIVATE
            "-ffile-prefix-map=${amalgamation}=sqlite"
            "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
        if(VARNELO_HARDENING)
            target_compile_options(varnelo_sqlite PRIVATE -fstack-protector-strong)
        endif()
        set(VARNELO_SQLITE_FOUND ON)
        set(made_from "")
        if(EXISTS "${amalgamation}/VERSION")
            file(STRINGS "${amalgamation}/VERSION" made_from LIMIT_COUNT 1)
            set(made_from " (Debian's ${made_from})")
        endif()
        message(STATUS "SQLite ${sqlite_version}${made_from} from the amalgamation in ${amalgamation}")
    endif()
elseif(CMAKE_CROSSCOMPILING)
    find_package(SQLite3 QUIET)
    if(SQLite3_FOUND)
        add_library(varnelo_sqlite INTERFACE)
        target_link_libraries(varnelo_sqlite INTERFACE SQLite::SQLite3)
        set(VARNELO_SQLITE_FOUND ON)
    else()
        set(VARNELO_SQLITE_WHY "this build for ${CMAKE_SYSTEM_PROCESSOR} was made without SQLite, which Debian does not install for other processors")
    endif()
else()
    find_package(SQLite3 REQUIRED)
    add_library(varnelo_sqlite INTERFACE)
    target_link_libraries(varnelo_sqlite INTERFACE SQLite::SQLite3)
    set(VARNELO_SQLITE_FOUND ON)
endif()
if(NOT VARNELO_SQLITE_FOUND)
    message(STATUS "No SQLite: varnelo is built without index (${VARNELO_SQLITE_WHY})")
endif()
