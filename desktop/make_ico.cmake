# Packs the icon into a Windows ICO with the program's own ICO writer.
#   cmake -DCLI=chenglan-cli -DPNG=largest.png -DICO=out.ico -DSIZES=16,32,256 -P make_ico.cmake
# chenglan-cli never replaces a file and names its output after the input, so it writes into an empty
# folder and the result is moved into place.
get_filename_component(out_dir "${ICO}" DIRECTORY)
get_filename_component(stem "${PNG}" NAME_WE)
set(scratch "${out_dir}/ico-scratch")
file(REMOVE_RECURSE "${scratch}")
# A sanitizer build's leak report at exit would fail the step; the tests check for leaks, not this.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${CLI}" convert -f ico --ico-sizes "${SIZES}" -o "${scratch}" "${PNG}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${scratch}/${stem}.ico")
    message(FATAL_ERROR "chenglan-cli could not write the ICO (exit ${status}):\n${out}${err}")
endif()
file(RENAME "${scratch}/${stem}.ico" "${ICO}")
file(REMOVE_RECURSE "${scratch}")
