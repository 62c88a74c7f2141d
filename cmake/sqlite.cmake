# SQLite for the corpus index (varnelo index). Defines the target
# varnelo_sqlite and sets VARNELO_SQLITE_FOUND, or leaves both out (with the
# reason in VARNELO_SQLITE_WHY) where this build has no SQLite: the tool
# then says that index is not available in it.
#
# Linux: Debian's libsqlite3 (libsqlite3-dev). A cross build for another
# processor has none (Debian's is not multiarch-installed).
set(VARNELO_SQLITE_FOUND OFF)
set(VARNELO_SQLITE_WHY "")
if(WIN32)
    set(VARNELO_SQLITE_WHY "this Windows build was made without SQLite")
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
