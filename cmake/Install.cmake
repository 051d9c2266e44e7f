# Where `cmake --install` puts the programs and their files (with the prefix /usr: the Debian
# package of scripts/package), and the package itself (CPack's DEB generator).
include(GNUInstallDirs)

set(TSHB_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tshb)
# The hub finds its ICMP helper beside itself in the build tree, or here relative to its folder.
file(RELATIVE_PATH TSHB_HELPER_FROM_PROGRAM ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TSHB_HELPER_DIR})
# And the window program, installed among the helpers, finds the hub here relative to its own.
file(RELATIVE_PATH TSHB_PROGRAM_FROM_HELPER ${CMAKE_INSTALL_PREFIX}/${TSHB_HELPER_DIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
target_compile_definitions(tshb_core PRIVATE TSHB_HELPER_FROM_PROGRAM="${TSHB_HELPER_FROM_PROGRAM}"
                                             TSHB_PROGRAM_FROM_HELPER="${TSHB_PROGRAM_FROM_HELPER}")

set(TSHB_SHARE_DOC ${CMAKE_INSTALL_DATADIR}/doc/tshb)
set(TSHB_STAGED ${CMAKE_BINARY_DIR}/install-files)

# Manual pages and the changelog go in compressed, as Debian keeps them.
find_program(TSHB_GZIP gzip REQUIRED)
set(TSHB_COMPRESSED)
foreach(file docs/man/tshb.1 docs/man/ru-sim.1 dist/debian/changelog)
  get_filename_component(name ${file} NAME)
  set(out ${TSHB_STAGED}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TSHB_STAGED}
    COMMAND ${TSHB_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${file} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${file} VERBATIM)
  list(APPEND TSHB_COMPRESSED ${out})
endforeach()
add_custom_target(tshb_install_files ALL DEPENDS ${TSHB_COMPRESSED})

# The systemd user unit, with the installed program in place of the one in ~/.local/bin, and its
# working directory made by systemd.
file(READ ${PROJECT_SOURCE_DIR}/dist/tshb.service TSHB_UNIT)
string(REPLACE "%h/.local/bin/tshb" "${CMAKE_INSTALL_FULL_BINDIR}/tshb" TSHB_UNIT "${TSHB_UNIT}")
string(REPLACE "WorkingDirectory=" "StateDirectory=tshb\nWorkingDirectory=" TSHB_UNIT "${TSHB_UNIT}")
string(REPLACE "README.md, \"Running as a\n# service\"" "tshb(1)" TSHB_UNIT "${TSHB_UNIT}")
file(WRITE ${TSHB_STAGED}/tshb.service "${TSHB_UNIT}")

if(TARGET tshb)
  install(TARGETS tshb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS ru-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tshb-ping RUNTIME DESTINATION ${TSHB_HELPER_DIR})
# The hub's window, a program the hub starts (or a tshb on a display becomes): not for a user's
# PATH, beside the ICMP helper.
if(TARGET tshb-window)
  install(TARGETS tshb-window RUNTIME DESTINATION ${TSHB_HELPER_DIR})
endif()
install(FILES ${TSHB_STAGED}/tshb.1.gz ${TSHB_STAGED}/ru-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/tshb.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES src/resources/icons/program_128.svg DESTINATION
        ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tshb.svg)
install(FILES ${TSHB_STAGED}/tshb.service DESTINATION lib/systemd/user)
# The dissector of the monitor's captures, among Wireshark's global Lua plugins (Debian 12's
# tshark -G folders: /usr/lib/x86_64-linux-gnu/wireshark/plugins), which every version loads.
install(FILES dist/wireshark/tshb.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
# A site's hub at boot, and the rotation of its event log (a conffile, as /etc is).
install(FILES dist/system/tshb.service DESTINATION lib/systemd/system)
install(FILES dist/logrotate/tshb DESTINATION /etc/logrotate.d)
install(FILES ${TSHB_STAGED}/changelog.gz dist/debian/copyright DESTINATION ${TSHB_SHARE_DOC})
if(EXISTS ${PROJECT_SOURCE_DIR}/dist/prometheus)
  install(DIRECTORY dist/prometheus/ DESTINATION ${TSHB_SHARE_DOC}/examples)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tshb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tshb maintainers <maintainers@users.noreply.c-seed-6bcbb490.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device hub between a user application and RU units")
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tshb relays command frames between one TCP user application (port 3000)
and up to sixteen networked RU units (port 8888, directly or through an
HB7000 hub), with ICMP supervision, hub commands, file sends, a status
window and tray icon, settings in a REGEDIT4 file, an event log, a network
scan and a redundant Backup Main / Backup Slave pair.

The package also holds ru-sim, which simulates RU units and HB7000 hubs on
loopback addresses, and a systemd user unit that runs the hub headless.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: setcap, for the helper's capability in postinst. (The X11
# platform plugin of the windows and the tray comes with libqt6gui6, the SVG icon plugins with
# libqt6svg6, both found by dpkg-shlibdeps.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/postinst
                                      ${PROJECT_SOURCE_DIR}/dist/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
