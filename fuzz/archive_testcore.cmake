# varnelo_archive_testcore: the archive library's code compiled in as its
# static form is (VARNELO_ARCHIVE_STATIC), on the core with the test platform
# layer (varnelo_testcore), which counts its allocations and can make them
# fail. For the archive fuzz driver, in the fuzz harness and in the unit
# tests' replay of its inputs; included by both, made once.
if(NOT TARGET varnelo_archive_testcore)
    if(WIN32)
        set(VARNELO_ARCHIVE_FILE_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/archive_windows.cpp)
    else()
        set(VARNELO_ARCHIVE_FILE_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/archive_posix.cpp)
    endif()
    add_library(varnelo_archive_testcore STATIC
        ${PROJECT_SOURCE_DIR}/src/archive/archive.cpp
        ${PROJECT_SOURCE_DIR}/src/archive/names.cpp
        ${VARNELO_ARCHIVE_FILE_SOURCE})
    target_include_directories(varnelo_archive_testcore PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(varnelo_archive_testcore PUBLIC VARNELO_ARCHIVE_STATIC
        PRIVATE "VARNELO_ARCHIVE_VERSION=\"${PROJECT_VERSION}\"")
    target_compile_options(varnelo_archive_testcore PRIVATE -fno-exceptions -fno-rtti)
    target_link_libraries(varnelo_archive_testcore PUBLIC varnelo_testcore)
endif()
