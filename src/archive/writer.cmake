# The archive library's writer: the varnelo_writer_* calls, the enciphering
# they use and their file access. A target of its own, linked only into the
# archive library (and the programs and tests that link that library's code
# in), so that the plug-in's sources never list it.
add_library(varnelo_writer OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encipher.cpp)
if(WIN32)
    target_sources(varnelo_writer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/writer_windows.cpp)
else()
    target_sources(varnelo_writer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/writer_posix.cpp)
endif()
target_include_directories(varnelo_writer PUBLIC
    ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(varnelo_writer PRIVATE VARNELO_BUILDING_ARCHIVE)
target_compile_options(varnelo_writer PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(varnelo_writer PUBLIC varnelo_options PRIVATE varnelo_strict)
set_target_properties(varnelo_writer PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

target_link_libraries(varnelo_writer PRIVATE varnelo_encrypt)

# In the archive library, with the encryption, and in its code for programs
# that link it in.
target_sources(varnelo_archive PRIVATE $<TARGET_OBJECTS:varnelo_writer> $<TARGET_OBJECTS:varnelo_encrypt>)
target_sources(varnelo_archive_static PRIVATE $<TARGET_OBJECTS:varnelo_writer> $<TARGET_OBJECTS:varnelo_encrypt>)

# Taking containers apart and putting them back (repack/): the manifest, the
# layout of a rebuilt container and the streams of its parts, on the archive
# library's calls. A static library for the tools, the tests and fuzzing.
add_library(varnelo_repack STATIC
    ${PROJECT_SOURCE_DIR}/src/repack/repack.cpp
    ${PROJECT_SOURCE_DIR}/src/repack/manifest.cpp)
target_include_directories(varnelo_repack PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(varnelo_repack PUBLIC varnelo_archive_static varnelo_options)
