# The program as a desktop installs it: the icon (drawn once per build folder from desktop/chenglan.svg),
# the menu entry, the AppStream metainfo, chenglan-cli's man page, install rules and the Debian package.
# Included from the top-level CMakeLists.txt after the executables exist.

include(GNUInstallDirs)

# The product's name and web address are read from the program itself, so the menu, the software
# centre and the package say what the title bar says.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/base/app_info.h app_info_lines ENCODING UTF-8 REGEX "(APP_TITLE|MAKER_WEB_ADDRESS) = \"")
string(REGEX MATCH "APP_TITLE = \"([^ \"]+)  " _ "${app_info_lines}")
set(CHENGLAN_PRODUCT_NAME "${CMAKE_MATCH_1}")
string(REGEX MATCH "MAKER_WEB_ADDRESS = \"([^\"]+)\"" _ "${app_info_lines}")
set(CHENGLAN_WEB_ADDRESS "${CMAKE_MATCH_1}")
if(NOT CHENGLAN_PRODUCT_NAME OR NOT CHENGLAN_WEB_ADDRESS)
    message(FATAL_ERROR "src/base/app_info.h: APP_TITLE or MAKER_WEB_ADDRESS not found")
endif()

# One name for the menu entry, the icon, the metainfo and the window's link to its entry: the maker's
# web address reversed, as the desktop specifications ask.
set(CHENGLAN_APP_ID com.example.chenglan)
# What the program opens, for the desktop's "open with" lists (LIVP has no registered type): the MIME types
# of the input formats' list.
file(READ ${CMAKE_SOURCE_DIR}/src/image_input/input_formats.h input_formats_text)
string(REGEX MATCHALL "\"image/[^\"]+\"" mime_quoted "${input_formats_text}")
set(CHENGLAN_MIME_TYPES "")
foreach(quoted IN LISTS mime_quoted)
    string(REPLACE "\"" "" mime "${quoted}")
    string(APPEND CHENGLAN_MIME_TYPES "${mime};")
endforeach()
if(NOT CHENGLAN_MIME_TYPES)
    message(FATAL_ERROR "src/image_input/input_formats.h: no MIME types found")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/image_input/input_formats.h)
set(CHENGLAN_ICON_SIZES 16 24 32 48 64 128 256)

set(desktop_src ${CMAKE_CURRENT_LIST_DIR})
set(desktop_out ${CMAKE_BINARY_DIR}/desktop)
set(icon_svg ${desktop_src}/chenglan.svg)

# Drawn once per build folder: the outputs depend on the SVG and the scripts only. chenglan-cli is
# needed to exist, not to be current, so a rebuilt chenglan-cli does not redraw anything.
find_program(RSVG_CONVERT rsvg-convert)
string(JOIN "," icon_size_list ${CHENGLAN_ICON_SIZES})
set(icon_pngs)
foreach(size IN LISTS CHENGLAN_ICON_SIZES)
    list(APPEND icon_pngs ${desktop_out}/icons/chenglan-${size}.png)
endforeach()
add_custom_command(
    OUTPUT ${icon_pngs}
    COMMAND ${CMAKE_COMMAND} -DSVG=${icon_svg} -DOUT_DIR=${desktop_out}/icons -DSIZES=${icon_size_list}
            -DRSVG_CONVERT=${RSVG_CONVERT} -DCLI=$<$<NOT:$<BOOL:${RSVG_CONVERT}>>:$<TARGET_FILE:chenglan-cli>>
            -P ${desktop_src}/render_icons.cmake
    DEPENDS ${icon_svg} ${desktop_src}/render_icons.cmake
    COMMENT "Drawing the program's icon"
    VERBATIM)
add_custom_target(chenglan_icons DEPENDS ${icon_pngs})

# The man page follows the help text, which lives in the command line's sources, and the version.
set(man_page ${desktop_out}/chenglan-cli.1)
add_custom_command(
    OUTPUT ${man_page} ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:chenglan-cli> -DOUT=${man_page}
            -DPRODUCT_NAME=${CHENGLAN_PRODUCT_NAME}
            "-DSUMMARY=${CHENGLAN_PRODUCT_NAME}的命令行程序：批量转换图片格式，解包 LIVP 实况照片"
            -P ${desktop_src}/help_to_man.cmake
    DEPENDS ${CHENGLAN_CLI_SOURCES} ${CMAKE_SOURCE_DIR}/src/base/app_info.h ${desktop_src}/help_to_man.cmake
    COMMENT "Writing chenglan-cli's man page from its help"
    VERBATIM)
add_custom_target(chenglan_man_page ALL DEPENDS ${man_page} ${man_page}.gz)

# The window takes its icon from the program's resources, so it shows from the build folder as well.
add_dependencies(chenglan chenglan_icons)
qt_add_resources(chenglan chenglan_icon PREFIX /app_icon BASE ${desktop_out}/icons FILES ${icon_pngs})
target_compile_definitions(chenglan PRIVATE CHENGLAN_APP_ID="${CHENGLAN_APP_ID}")

configure_file(${desktop_src}/chenglan.desktop.in ${desktop_out}/${CHENGLAN_APP_ID}.desktop @ONLY)
configure_file(${desktop_src}/chenglan.metainfo.xml.in ${desktop_out}/${CHENGLAN_APP_ID}.metainfo.xml @ONLY)

install(TARGETS chenglan chenglan-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${desktop_out}/${CHENGLAN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${desktop_out}/${CHENGLAN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size IN LISTS CHENGLAN_ICON_SIZES)
    install(FILES ${desktop_out}/icons/chenglan-${size}.png RENAME ${CHENGLAN_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${icon_svg} RENAME ${CHENGLAN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB in the build folder makes the Debian package.
set(CPACK_PACKAGE_NAME chenglan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${CHENGLAN_PRODUCT_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CHENGLAN_PRODUCT_NAME}：批量转换图片格式，解包 LIVP 实况照片")
set(CPACK_PACKAGE_DESCRIPTION
    "把图片和文件夹中的图片批量转换为 JPG、PNG、WEBP、TIFF、BMP、GIF、ICO、PDF、AVIF、HEIC、HEIF 或 JPEG XL，\
多个文件同时处理；解包 LIVP 实况照片。附带命令行程序 chenglan-cli。")
set(CHENGLAN_PACKAGE_CONTACT "${CHENGLAN_PRODUCT_NAME} <packages@chenglan.example.com>"
    CACHE STRING "Maintainer of the Debian package: name <email>")
set(CPACK_PACKAGE_CONTACT "${CHENGLAN_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CHENGLAN_WEB_ADDRESS}")
# The libraries' packages come from shlibdeps and are added to these. The dialogs the toolkit draws (file
# pickers, message box buttons) are Chinese only with its translations, which no library pulls in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The outside SVG renderers step in when the built-in one fails; a CJK font makes the window readable.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "librsvg2-bin, imagemagick, fonts-noto-cjk")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/bench/corpus/" "/bench/out/")
include(CPack)
