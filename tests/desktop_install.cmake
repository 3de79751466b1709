# Installs the build into a scratch root the way the Debian package does (DESTDIR, prefix /usr) and
# checks what a desktop gets: both programs, the menu entry and the metainfo as their validators accept
# them, the icon at every size, the man page; then starts the installed programs.
#   cmake -DBUILD_DIR=... -DROOT=... -DAPP_ID=... -DICON_SIZES=16,32 -DVERSION=2.0 -P desktop_install.cmake

# Kept as text, not a list: the validators' messages hold semicolons.
set(failures "")
macro(fail message)
    string(APPEND failures "\n${message}")
endmacro()

function(require_program var name)
    find_program(${var} ${name})
    if(NOT ${var})
        message(FATAL_ERROR "${name} is missing (scripts/packages.txt lists its package)")
    endif()
endfunction()
require_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
require_program(APPSTREAMCLI appstreamcli)
require_program(MAN man)

# A PNG's width and height, from its header.
function(png_size file out_var)
    file(READ "${file}" header HEX OFFSET 16 LIMIT 8)
    string(SUBSTRING "${header}" 0 8 w)
    string(SUBSTRING "${header}" 8 8 h)
    math(EXPR w "0x${w}")
    math(EXPR h "0x${h}")
    set(${out_var} "${w}x${h}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${ROOT}")
set(ENV{DESTDIR} "${ROOT}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
unset(ENV{DESTDIR})
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
set(usr "${ROOT}/usr")

string(REPLACE "," ";" sizes "${ICON_SIZES}")
set(expected bin/chenglan bin/chenglan-cli share/applications/${APP_ID}.desktop
    share/metainfo/${APP_ID}.metainfo.xml share/icons/hicolor/scalable/apps/${APP_ID}.svg
    share/man/man1/chenglan-cli.1.gz)
foreach(size IN LISTS sizes)
    list(APPEND expected share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
endforeach()
foreach(path IN LISTS expected)
    if(NOT EXISTS "${usr}/${path}")
        fail("not installed: /usr/${path}")
    endif()
endforeach()
if(NOT failures STREQUAL "")
    message(FATAL_ERROR "the installed tree is incomplete:${failures}")
endif()

foreach(size IN LISTS sizes)
    png_size("${usr}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png" actual)
    if(NOT actual STREQUAL "${size}x${size}")
        fail("the ${size}x${size} icon is ${actual}")
    endif()
endforeach()

# The menu entry: valid (hints such as two main categories are allowed), its icon installed and its
# command one of the installed programs.
set(desktop_file "${usr}/share/applications/${APP_ID}.desktop")
execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop_file}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR "${out}${err}" MATCHES "(error|warning):")
    fail("desktop-file-validate refuses the menu entry:\n${out}${err}")
endif()
file(STRINGS "${desktop_file}" entry)
string(REGEX MATCH "Icon=([^;]*)" _ "${entry}")
if(NOT CMAKE_MATCH_1 STREQUAL APP_ID)
    fail("the menu entry's icon is '${CMAKE_MATCH_1}', not ${APP_ID}")
endif()
string(REGEX MATCH ";Exec=([^;]*)" _ "${entry}")
set(exec "${CMAKE_MATCH_1}")
if(exec MATCHES "%" OR NOT EXISTS "${usr}/bin/${exec}")
    fail("the menu entry's command '${exec}' is not a program installed in /usr/bin")
endif()

execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${usr}/share/metainfo/${APP_ID}.metainfo.xml"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    fail("appstreamcli refuses the metainfo:\n${out}${err}")
endif()

# The man page reads without groff warnings and carries the help's options.
set(ENV{MANWIDTH} 100)
execute_process(COMMAND "${MAN}" --warnings -E UTF-8 -l "${usr}/share/man/man1/chenglan-cli.1.gz"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "--resize-longer N" OR NOT out MATCHES "--version")
    fail("the man page does not read cleanly (exit ${status}):\n${err}${out}")
endif()

# The installed programs run from the installed tree: the command line says its version, which must be
# the package's, and the window program started as the menu starts it is still up after a while.
execute_process(COMMAND "${usr}/bin/chenglan-cli" --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^chenglan-cli v${VERSION} ")
    fail("installed chenglan-cli --version gave (exit ${status}): ${out}${err}")
endif()
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${usr}/bin/${exec}" TIMEOUT 2 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status MATCHES "timeout")
    fail("installed ${exec} ended at once (${status}): ${out}${err}")
endif()

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${ROOT}")
