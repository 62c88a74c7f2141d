# Makes a manual page from its scdoc source (tools/man/NAME.1.scd):
# @VERSION@ becomes the version, scdoc writes the roff, and two things are
# set right afterwards. Every '-' in the text becomes "\-", so that options
# come out as the ASCII minus that a shell takes on any groff, not as a
# hyphen; and the date scdoc puts in the title line is left out, so that one
# commit always gives the same page.
#
#   cmake -DIN=tool.1.scd -DOUT=tool.1 -DVERSION=1.2.3 -DSCDOC=scdoc
#         -P man_page.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS IN OUT VERSION SCDOC)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "man_page.cmake needs -D${var}=...")
    endif()
endforeach()

file(READ "${IN}" source)
string(REPLACE "@VERSION@" "${VERSION}" source "${source}")
file(WRITE "${OUT}.scd.tmp" "${source}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUT}.scd.tmp"
    OUTPUT_VARIABLE roff ERROR_VARIABLE why RESULT_VARIABLE status)
file(REMOVE "${OUT}.scd.tmp")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "scdoc cannot make ${OUT} from ${IN}: ${why}")
endif()

# scdoc writes no "\-" of its own; the one '-' that must stay is a motion
# back in its list bullets, \h'-04'.
string(REPLACE "\\h'-" "@MOTION@" roff "${roff}")
string(REPLACE "-" "\\-" roff "${roff}")
string(REPLACE "@MOTION@" "\\h'-" roff "${roff}")
string(REGEX REPLACE "(\n\\.TH \"[^\"]*\" \"[^\"]*\" )\"[^\"]*\"" "\\1\"\"" roff "${roff}")
file(WRITE "${OUT}.tmp" "${roff}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
