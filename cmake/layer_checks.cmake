# The layers hold in the build: a source of one layer that includes a private
# header of another does not compile. Each probe is one line, an include of
# a header the layer must not reach (it exists under src/), compiled with the
# include folders and definitions of the layer's own target; its test builds
# it and passes when the compiler names that header as not found. A probe
# that compiles prints nothing of the header, and fails.
function(varnelo_layer_probe name target header)
    set(probe "${CMAKE_CURRENT_BINARY_DIR}/layer_probe_${name}.cpp")
    file(WRITE "${probe}" "#include \"${header}\"\n")
    add_library(layer_probe_${name} OBJECT EXCLUDE_FROM_ALL "${probe}")
    target_include_directories(layer_probe_${name} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(layer_probe_${name} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    add_test(NAME layers_${name}
        COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target layer_probe_${name})
    string(REPLACE "." "\\." pattern "${header}")
    set_tests_properties(layers_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}" RUN_SERIAL TRUE)
endfunction()

# src/repack reaches the archive library through include/varnelo_archive.h
# alone: neither the cipher, the container code nor the platform layer.
varnelo_layer_probe(repack_cipher varnelo_repack cipher/rc6.h)
varnelo_layer_probe(repack_platform varnelo_repack platform/writer_file.h)
# The tools: the libraries' headers and their own files, nothing of src/.
varnelo_layer_probe(tools_archive varnelo_cli archive/names.h)
varnelo_layer_probe(tools_container varnelo_toolcheck container/format.h)
