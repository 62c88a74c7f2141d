# varnelo_archive_testcore: the archive library's code compiled in as its
# static form is (VARNELO_ARCHIVE_STATIC), on the core with the test platform
# layer (varnelo_testcore), which counts its allocations and can make them
# fail. For the archive fuzz driver, in the fuzz harness and in the unit
# tests' replay of its inputs; included by both, made once.
if(NOT TARGET varnelo_archive_testcore)
    add_library(varnelo_archive_testcore STATIC ${VARNELO_ARCHIVE_SOURCES}
        ${PROJECT_SOURCE_DIR}/src/archive/text.cpp)
    target_include_directories(varnelo_archive_testcore PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(varnelo_archive_testcore PUBLIC VARNELO_ARCHIVE_STATIC
        PRIVATE "VARNELO_ARCHIVE_VERSION=\"${PROJECT_VERSION}\"")
    target_compile_options(varnelo_archive_testcore PRIVATE -fno-exceptions -fno-rtti)
    target_link_libraries(varnelo_archive_testcore PUBLIC varnelo_testcore)
endif()

# varnelo_repack_testcore: unpacking and packing (src/repack) with the
# writer and its enciphering, on varnelo_archive_testcore, so that the repack
# fuzz driver reads what it packs through the reader's own operations served
# from memory. For the repack harness and the repack tests.
if(NOT TARGET varnelo_repack_testcore)
    # The archive library's raw container access goes with the writer's
    # file access it reads through.
    add_library(varnelo_archive_raw_testcore OBJECT ${PROJECT_SOURCE_DIR}/src/archive/raw.cpp)
    target_include_directories(varnelo_archive_raw_testcore PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(varnelo_archive_raw_testcore PRIVATE VARNELO_ARCHIVE_STATIC)
    target_compile_options(varnelo_archive_raw_testcore PRIVATE -fno-exceptions -fno-rtti)
    target_link_libraries(varnelo_archive_raw_testcore PRIVATE varnelo_options)
    if(VARNELO_REPACK_NO_POINTER_CHECK)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/src/repack/manifest_read.cpp PROPERTIES
            COMPILE_OPTIONS ${VARNELO_REPACK_NO_POINTER_CHECK})
    endif()
    add_library(varnelo_repack_testcore STATIC
        ${VARNELO_REPACK_SOURCES}
        $<TARGET_OBJECTS:varnelo_archive_raw_testcore>
        $<TARGET_OBJECTS:varnelo_writer_static>
        $<TARGET_OBJECTS:varnelo_encrypt>)
    target_include_directories(varnelo_repack_testcore PUBLIC ${VARNELO_REPACK_INCLUDE} ${PROJECT_SOURCE_DIR}/include
        PRIVATE ${PROJECT_SOURCE_DIR}/src/repack)
    target_link_libraries(varnelo_repack_testcore PUBLIC varnelo_archive_testcore varnelo_options PRIVATE varnelo_xxhash varnelo_rapidjson)
    target_compile_definitions(varnelo_repack_testcore PUBLIC VARNELO_ARCHIVE_TOOLS_ONLY)
endif()
