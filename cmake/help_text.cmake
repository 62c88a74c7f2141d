# Turns a tool's help texts into a C++ header: kHelpText, the text that
# --help prints, from DIR/PROGRAM.txt, and, when COMMANDS names commands
# (separated by commas), one text per command from DIR/PROGRAM-COMMAND.txt,
# which "PROGRAM COMMAND --help" prints: kHelpCommand, "extract-all" giving
# kHelpExtractAll.
#
#   cmake -DDIR=tools/help -DPROGRAM=tool [-DCOMMANDS=list,check]
#         -DHEADER=help.h -P help_text.cmake
#
# The manual pages are written apart (tools/man, cmake/man_page.cmake); a
# test checks that they tell every option and exit code of these texts.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS DIR PROGRAM HEADER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "help_text.cmake needs -D${var}=...")
    endif()
endforeach()

# The text of FILE as a raw string literal.
function(help_literal file out)
    file(READ "${file}" text)
    if(text MATCHES "\\)help\"")
        message(FATAL_ERROR "${file} holds the raw-string delimiter )help\"")
    endif()
    set(${out} "R\"help(${text})help\"" PARENT_SCOPE)
endfunction()

help_literal("${DIR}/${PROGRAM}.txt" overview)
string(CONCAT header
    "// Made from tools/help/${PROGRAM}*.txt by cmake/help_text.cmake; edit those files.\n"
    "#pragma once\n\n"
    "inline constexpr char kHelpText[] = ${overview};\n")
if(DEFINED COMMANDS AND NOT COMMANDS STREQUAL "")
    string(REPLACE "," ";" commands "${COMMANDS}")
    string(APPEND header "\n// Each command's help: kHelpList for \"list\", kHelpExtractAll for \"extract-all\".\n")
    foreach(command IN LISTS commands)
        help_literal("${DIR}/${PROGRAM}-${command}.txt" text)
        string(REPLACE "-" ";" words "${command}")
        set(name "kHelp")
        foreach(word IN LISTS words)
            string(SUBSTRING "${word}" 0 1 first)
            string(SUBSTRING "${word}" 1 -1 rest)
            string(TOUPPER "${first}" first)
            string(APPEND name "${first}${rest}")
        endforeach()
        string(APPEND header "inline constexpr char ${name}[] = ${text};\n")
    endforeach()
endif()
file(WRITE "${HEADER}.tmp" "${header}")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
