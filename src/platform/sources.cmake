# The platform layer's files, one list per operating system: the build takes
# the Windows block or the POSIX one, and every part of it names its platform
# files through these lists alone.
#   VARNELO_PLATFORM_CORE_SOURCES     the reader's core (the plug-in): its
#                                     system calls, and on Windows the DLL's
#                                     entry point
#   VARNELO_PLATFORM_ARCHIVE_SOURCES  the archive library's reading of files
#   VARNELO_PLATFORM_WRITER_SOURCES   the writer's reading of item files and
#                                     the output layer (output.h), which
#                                     makes every file the writer and the
#                                     tools write
#   VARNELO_PLATFORM_BENEATH_SOURCES  the reads beneath a folder (the
#                                     tools-only varnelo_folder_* calls)
if(WIN32)
    set(VARNELO_PLATFORM_CORE_SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/os_windows.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../plugin/dllmain_windows.cpp)
    set(VARNELO_PLATFORM_ARCHIVE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_windows.cpp)
    set(VARNELO_PLATFORM_WRITER_SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/writer_windows.cpp
        ${CMAKE_CURRENT_LIST_DIR}/output_windows.cpp)
    set(VARNELO_PLATFORM_BENEATH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/beneath_windows.cpp)
else()
    set(VARNELO_PLATFORM_CORE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_posix.cpp)
    set(VARNELO_PLATFORM_ARCHIVE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_posix.cpp)
    set(VARNELO_PLATFORM_WRITER_SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/writer_posix.cpp
        ${CMAKE_CURRENT_LIST_DIR}/output_posix.cpp)
    set(VARNELO_PLATFORM_BENEATH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/beneath_posix.cpp)
endif()
