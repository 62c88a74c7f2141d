# Turns a tool's help text into the two forms it ships in: a C++ header that
# holds the text for --help, and a man page. Both come from the one file, so
# they cannot say different things.
#
#   cmake -DIN=help.txt -DHEADER=help.h -DMAN=tool.1 -DPROGRAM=tool
#         -DVERSION=1.2.3 -P help_text.cmake
#
# The text's first lines, up to a blank line, are the usage ("usage: " is
# dropped for the synopsis); the paragraph after them is the one-line
# summary. A line that starts in the first column and ends in ':' opens a
# section. Everything else is kept as it is, line for line; the summary
# also opens the description.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS IN HEADER MAN PROGRAM VERSION)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "help_text.cmake needs -D${var}=...")
    endif()
endforeach()

file(READ "${IN}" text)
if(text MATCHES "\\)help\"")
    message(FATAL_ERROR "${IN} holds the raw-string delimiter )help\"")
endif()
file(WRITE "${HEADER}.tmp"
    "// Made from tools/help/${PROGRAM}.txt by cmake/help_text.cmake; edit that file.\n"
    "#pragma once\n\n"
    "inline constexpr char kHelpText[] = R\"help(${text})help\";\n")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")

# Lines as a CMake list: characters that lists treat specially are stood in
# for first and put back line by line.
string(REPLACE ";" "@SEMI@" text "${text}")
string(REPLACE "[" "@OPEN@" text "${text}")
string(REPLACE "]" "@CLOSE@" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# One line in roff: backslashes and minus signs escaped, a leading dot or
# quote made harmless.
function(roff_line line out)
    string(REPLACE "@SEMI@" ";" line "${line}")
    string(REPLACE "@OPEN@" "[" line "${line}")
    string(REPLACE "@CLOSE@" "]" line "${line}")
    string(REPLACE "\\" "\\e" line "${line}")
    string(REPLACE "-" "\\-" line "${line}")
    if(line MATCHES "^[.']")
        set(line "\\&${line}")
    endif()
    set(${out} "${line}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${PROGRAM}" title)
set(usage "")
set(summary "")
set(body ".SH DESCRIPTION\n.nf\n")
set(part usage)
foreach(line IN LISTS lines)
    if(part STREQUAL "usage")
        if(line STREQUAL "")
            set(part summary)
            continue()
        endif()
        string(REGEX REPLACE "^usage: " "" line "${line}")
        roff_line("${line}" line)
        string(APPEND usage "${line}\n")
    elseif(part STREQUAL "summary")
        if(line STREQUAL "")
            set(part body)
            continue()
        endif()
        roff_line("${line}" line)
        string(APPEND body "${line}\n")
        if(summary STREQUAL "")
            set(summary "${line}")
        else()
            string(APPEND summary " ${line}")
        endif()
    elseif(line MATCHES "^[^ ].*:$")
        string(REGEX REPLACE ":$" "" heading "${line}")
        roff_line("${heading}" heading)
        string(TOUPPER "${heading}" heading)
        string(APPEND body ".fi\n.SH ${heading}\n.nf\n")
    else()
        roff_line("${line}" line)
        string(APPEND body "${line}\n")
    endif()
endforeach()
string(APPEND body ".fi\n")
# Empty no-fill blocks (a section that starts right after another) go.
string(REPLACE ".nf\n.fi\n" "" body "${body}")

file(WRITE "${MAN}.tmp"
    ".\\\" Made from tools/help/${PROGRAM}.txt by cmake/help_text.cmake; edit that file.\n"
    ".TH ${title} 1 \"\" \"${PROGRAM} ${VERSION}\" \"User Commands\"\n"
    ".SH NAME\n${PROGRAM} \\- ${summary}\n"
    ".SH SYNOPSIS\n.nf\n${usage}.fi\n"
    "${body}")
file(COPY_FILE "${MAN}.tmp" "${MAN}" ONLY_IF_DIFFERENT)
file(REMOVE "${MAN}.tmp")
