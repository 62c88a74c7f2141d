# The archive library's writer: the varnelo_writer_* calls, the enciphering
# they use and their file access. Targets of their own, linked only into the
# archive library (and the programs and tests that link that library's code
# in), so that the plug-in's sources never list them. Built twice, as the
# archive code is: for the shared library (exports) and for the static form
# (VARNELO_ARCHIVE_STATIC: plain functions).
set(VARNELO_WRITER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer_output.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer_regions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writer_sweep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/edit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encipher.cpp
    ${VARNELO_PLATFORM_WRITER_SOURCES})
foreach(form IN ITEMS shared static)
    set(target varnelo_writer_${form})
    add_library(${target} OBJECT ${VARNELO_WRITER_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    if(form STREQUAL "shared")
        target_compile_definitions(${target} PRIVATE VARNELO_BUILDING_ARCHIVE)
    else()
        target_compile_definitions(${target} PUBLIC VARNELO_ARCHIVE_STATIC)
    endif()
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
    target_link_libraries(${target} PUBLIC varnelo_options PRIVATE varnelo_strict varnelo_encrypt)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endforeach()

# The reads beneath a folder (the tools-only varnelo_folder_* calls) are in
# the static form alone.
target_sources(varnelo_writer_static PRIVATE ${VARNELO_PLATFORM_BENEATH_SOURCES})
# So is the tools-only varnelo_writer_watch_progress.
target_sources(varnelo_writer_static PRIVATE ${CMAKE_CURRENT_LIST_DIR}/writer_progress.cpp)

# In the archive library, with the encryption, and in its static form.
target_sources(varnelo_archive PRIVATE $<TARGET_OBJECTS:varnelo_writer_shared> $<TARGET_OBJECTS:varnelo_encrypt>)
target_sources(varnelo_archive_static PRIVATE $<TARGET_OBJECTS:varnelo_writer_static> $<TARGET_OBJECTS:varnelo_encrypt>)
# The tools' calls on the output layer: in the static form only.
target_sources(varnelo_archive_static PRIVATE ${CMAKE_CURRENT_LIST_DIR}/output.cpp)
# Tags from an extraction's file names (varnelo create): the static form only.
target_sources(varnelo_archive_static PRIVATE ${CMAKE_CURRENT_LIST_DIR}/name_tags.cpp)
