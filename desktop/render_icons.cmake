# Draws the icon at each size: OUT_DIR/chenglan-SIZE.png for every SIZE in SIZES (comma separated).
#   cmake -DSVG=icon.svg -DOUT_DIR=dir -DSIZES=16,32 [-DRSVG_CONVERT=path] [-DCLI=chenglan-cli] -P render_icons.cmake
# rsvg-convert draws every size from the vector. Where it is missing at configure time, chenglan-cli
# renders the SVG through the program's own cascade and shrinks it.
string(REPLACE "," ";" sizes "${SIZES}")
# A sanitizer build's leak report at exit would fail the step; the tests check for leaks, not this.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(size IN LISTS sizes)
    set(png "${OUT_DIR}/chenglan-${size}.png")
    if(RSVG_CONVERT)
        execute_process(COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${SVG}"
                        RESULT_VARIABLE status ERROR_VARIABLE err)
    else()
        # chenglan-cli never replaces a file, so each size is written into an empty folder first.
        set(scratch "${OUT_DIR}/render-${size}")
        file(REMOVE_RECURSE "${scratch}")
        execute_process(COMMAND "${CLI}" convert -f png --resize-longer ${size} -o "${scratch}" "${SVG}"
                        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
        get_filename_component(stem "${SVG}" NAME_WE)
        if(status EQUAL 0)
            file(RENAME "${scratch}/${stem}.png" "${png}")
        endif()
        file(REMOVE_RECURSE "${scratch}")
    endif()
    if(NOT status EQUAL 0 OR NOT EXISTS "${png}")
        message(FATAL_ERROR "could not draw the ${size} px icon from ${SVG}: ${err}")
    endif()
endforeach()
