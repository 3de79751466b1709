# Fails when a core file reaches up a floor: the core (src/base, src/image_input, src/convert, src/livp)
# never includes Qt or a file of the window (src/app) or the command line (src/cli); src/base includes
# nothing of the subsystems; image input knows nothing of conversion or LIVP, conversion nothing of LIVP.
# Run: cmake -DSRC_DIR=<src> -P layering.cmake
set(forbidden_base "^(image_input|convert|livp|app|cli)/")
set(forbidden_image_input "^(convert|livp|app|cli)/")
set(forbidden_convert "^(livp|app|cli)/")
set(forbidden_livp "^(app|cli)/")

set(violations "")
foreach(floor base image_input convert livp)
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
    message(FATAL_ERROR "Core files include a higher floor or Qt:\n${violations}")
endif()
