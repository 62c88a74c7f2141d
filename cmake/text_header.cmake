# Turns a text file into a C++ header holding it as one constant, so that
# a program carries the file's text as it was at build time (the corpus
# index's schema, tools/index/schema.sql).
#
#   cmake -DIN=tools/index/schema.sql -DOUT=schema_sql.h -DNAME=kSchemaSql
#         -P text_header.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS IN OUT NAME)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "text_header.cmake needs -D${var}=...")
    endif()
endforeach()
file(READ "${IN}" text)
if(text MATCHES "\\)text\"")
    message(FATAL_ERROR "${IN} holds the raw-string delimiter )text\"")
endif()
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}.new"
    "// Made from ${source} by cmake/text_header.cmake; edit that file.\n"
    "#pragma once\n\n"
    "inline constexpr char ${NAME}[] = R\"text(${text})text\";\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
