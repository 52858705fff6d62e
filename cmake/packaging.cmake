# What `cmake --install` puts on a machine, and the Debian package made of it: the program, its
# desktop entry, its icons in the hicolor theme, its AppStream metainfo, and the copyright file and
# changelog every Debian package carries. Nothing else is installed (no harness, tests or
# benchmarks).
if(NOT TARGET tarnwick)
  return()
endif()

include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The identity the program carries in config/context.cpp; the package test compares the two. The
# program's description is Chinese; the desktop data carry it as the Chinese translation of an
# English text, which is what a desktop shows when it has no translation for its language.
set(TARNWICK_NAME "Tarnwick")
set(TARNWICK_ID "com.quillmoor.app")
set(TARNWICK_SUMMARY "Network, serial port, MQTT and Modbus debugging tool")
set(TARNWICK_SUMMARY_ZH "网络、串口、MQTT 与 Modbus 调试工具")
set(TARNWICK_AUTHOR "quillmoor")
set(TARNWICK_MAINTAINER "quillmoor <packages@quillmoor.app>")
# The longer text of the package and of the software centres, broken where a package manager
# shows it in 80 columns (the metainfo reads the break as a space).
string(CONCAT TARNWICK_ABOUT "TCP client and server, UDP, serial ports, MQTT, Modbus TCP and RTU,\n"
       "each session in a tab of its own; a built-in MQTT broker, and saved profiles.")
string(CONCAT TARNWICK_ABOUT_ZH "TCP 客户端与服务器、UDP、串口、MQTT、Modbus TCP 与 RTU，"
       "每个会话一个标签页；内置 MQTT 服务器，可保存配置档。")

set(packaging_src ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

configure_file(${packaging_src}/desktop-entry.in ${packaging_out}/${TARNWICK_ID}.desktop @ONLY)
configure_file(${packaging_src}/metainfo.xml.in ${packaging_out}/${TARNWICK_ID}.metainfo.xml
               @ONLY)

# 256 is the double-resolution 128; the hicolor theme files it under its pixel size.
set(icon_sizes 32 128 256)
set(icon_root ${packaging_out}/icons)
set(icon_files)
foreach(size IN LISTS icon_sizes)
  set(icon ${size}x${size}/apps/${TARNWICK_ID}.png)
  list(APPEND icon_files ${icon_root}/${icon})
  install(FILES ${icon_root}/${icon}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND ${Python3_EXECUTABLE} ${packaging_src}/draw_icons.py ${icon_root} ${TARNWICK_ID}
  DEPENDS ${packaging_src}/draw_icons.py
  COMMENT "Drawing the application icons"
  VERBATIM)
add_custom_target(tarnwick_icons ALL DEPENDS ${icon_files})

# Debian's policy wants the changelog compressed with -9n: the most, and without a name or time
# stamp, so the same changelog gives the same package.
find_program(GZIP gzip REQUIRED)
set(changelog ${packaging_out}/changelog.gz)
add_custom_command(
  OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${packaging_src}/changelog ${packaging_out}/changelog
  COMMAND ${GZIP} -9nf ${packaging_out}/changelog
  DEPENDS ${packaging_src}/changelog
  VERBATIM)
add_custom_target(tarnwick_changelog ALL DEPENDS ${changelog})

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/${TARNWICK_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_out}/${TARNWICK_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# A version without a Debian revision makes the package a native one, whose changelog is
# changelog.gz (changelog.Debian.gz belongs to packages of another's upstream).
install(FILES ${packaging_src}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR ${TARNWICK_AUTHOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${TARNWICK_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION ${TARNWICK_ABOUT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debug information; an installed program has no use for its 60 MB.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARNWICK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The faces the page names for the scripts of its languages (Latin, Greek, Cyrillic, Arabic,
# Hebrew, Devanagari, Bengali, Tamil, Telugu, Thai; Han, kana and Hangul in the Chinese, Japanese
# and Korean forms). Without them those letters show as boxes; the program itself runs without.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk")
include(CPack)
