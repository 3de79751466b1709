# Fails when a file reaches up a floor. The floors, from the ground up:
#   base        paths, numbers, files and output files, processes, threads, the job runner: nothing of ours
#               above it, and neither libvips nor Qt
#   imaging     what every subsystem needs of libvips: the call wrapper, geometry, metadata, colour, writing
#               into an output file; it may use base
#   image_input opening images, the SVG path, the renderers; base and imaging
#   convert     the format table, one conversion, writers, planning; base, imaging, image_input
#   livp        unpacking live photos; base, imaging, image_input (never convert)
#   app, cli    the window (the only place for Qt) and the command line, on top
# Run: cmake -DSRC_DIR=<src> -P layering.cmake
set(forbidden_base "^(imaging|image_input|convert|livp|app|cli)/|^vips/")
set(forbidden_imaging "^(image_input|convert|livp|app|cli)/")
set(forbidden_image_input "^(convert|livp|app|cli)/")
set(forbidden_convert "^(livp|app|cli)/")
set(forbidden_livp "^(convert|app|cli)/")
set(forbidden_cli "^app/")

set(violations "")
foreach(floor base imaging image_input convert livp cli)
    file(GLOB_RECURSE files "${SRC_DIR}/${floor}/*.h" "${SRC_DIR}/${floor}/*.cpp")
    foreach(file ${files})
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
        foreach(line ${includes})
            if(line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
                set(target "${CMAKE_MATCH_1}")
                if(target MATCHES "${forbidden_${floor}}" OR target MATCHES "^Q[A-Za-z]*(/|$)"
                   OR target MATCHES "^qt")
                    file(RELATIVE_PATH rel "${SRC_DIR}" "${file}")
                    string(APPEND violations "  ${rel}: ${line}\n")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    message(FATAL_ERROR "Files include a higher floor, Qt outside the window, or libvips in the ground floor:\n${violations}")
endif()
