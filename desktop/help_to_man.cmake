# Writes chenglan-cli's man page from the program's own --help and --version, so that the page says
# what the installed program says.
#   cmake -DCLI=chenglan-cli -DOUT=chenglan-cli.1 -DPRODUCT_NAME=... -DSUMMARY=... -P help_to_man.cmake
# OUT is written, and OUT.gz beside it for installing.
#
# How the help reads: a line at the left margin with a full-width colon opens a section named by the
# text before the colon (text after it is the section's first paragraph); an indented line whose two
# columns are parted by two or more spaces is an entry, its left column in bold; any other indented
# line is an entry without a description; other lines are running text.

set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${CLI}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR help STREQUAL "")
    message(FATAL_ERROR "${CLI} --help failed (exit ${status}): ${err}")
endif()
execute_process(COMMAND "${CLI}" --version RESULT_VARIABLE status OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "${CLI} --version failed (exit ${status}): ${err}")
endif()

function(roff_text text out_var)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REPLACE "\"" "\\(dq" text "${text}")
    if(text MATCHES "^[.']")
        set(text "\\&${text}")
    endif()
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

roff_text("${version}" version_text)
roff_text("${PRODUCT_NAME}" product_text)
roff_text("${SUMMARY}" summary_text)
set(page ".\\\" Made from chenglan-cli --help when the program is built.\n")
string(APPEND page ".TH CHENGLAN\\-CLI 1 \"\" \"${version_text}\" \"${product_text}\"\n")
string(APPEND page ".SH 名称\nchenglan\\-cli \\- ${summary_text}\n")

set(colon "：")
string(LENGTH "${colon}" colon_length)
string(APPEND help "\n")
while(NOT help STREQUAL "")
    # The help is walked line by line by hand: as a CMake list its square brackets would group lines.
    string(FIND "${help}" "\n" end)
    string(SUBSTRING "${help}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${help}" ${next} -1 help)

    if(line MATCHES "^[ \t]*$")
        continue()
    endif()
    string(FIND "${line}" "${colon}" colon_at)
    if(NOT line MATCHES "^ " AND colon_at GREATER 0)
        string(SUBSTRING "${line}" 0 ${colon_at} title)
        math(EXPR rest_at "${colon_at} + ${colon_length}")
        string(SUBSTRING "${line}" ${rest_at} -1 rest)
        roff_text("${title}" title)
        string(APPEND page ".SH \"${title}\"\n")
        if(NOT rest STREQUAL "")
            roff_text("${rest}" rest)
            string(APPEND page "${rest}\n")
        endif()
    elseif(line MATCHES "^ +([^ ]+( [^ ]+)*)  +(.*[^ ])")
        roff_text("${CMAKE_MATCH_1}" term)
        roff_text("${CMAKE_MATCH_3}" text)
        string(APPEND page ".TP\n\\fB${term}\\fR\n${text}\n")
    elseif(line MATCHES "^ +(.*[^ ])")
        roff_text("${CMAKE_MATCH_1}" term)
        string(APPEND page ".TP\n\\fB${term}\\fR\n")
    else()
        roff_text("${line}" text)
        string(APPEND page ".PP\n${text}\n")
    endif()
endwhile()

file(WRITE "${OUT}" "${page}")
file(REMOVE "${OUT}.gz")
file(ARCHIVE_CREATE OUTPUT "${OUT}.gz" PATHS "${OUT}" FORMAT raw COMPRESSION GZip)
