# Installed documentation and the release packages: a flat ZIP for the Windows build;
# for native builds a TGZ of the install tree and a Debian package.
include(GNUInstallDirs)

set(FLASHTOOL_DOC_SOURCE_DIR ${CMAKE_SOURCE_DIR}/docs)
set(FLASHTOOL_DOC_BUILD_DIR ${CMAKE_BINARY_DIR}/docs)

if(WIN32)
  # Technicians open the notes with Notepad: Windows line ends.
  configure_file(${FLASHTOOL_DOC_SOURCE_DIR}/TECHNICIAN.txt
                 ${FLASHTOOL_DOC_BUILD_DIR}/TECHNICIAN.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${FLASHTOOL_DOC_BUILD_DIR}/TECHNICIAN.txt DESTINATION .)

  # The ZIP holds the three programs beside the notes, so it can be unpacked and run
  # as is (readerflash.exe finds the tool beside itself).
  install(PROGRAMS $<TARGET_FILE:tarnwick> $<TARGET_FILE:dostrel> $<TARGET_FILE:readerflash>
          DESTINATION . COMPONENT technician_zip EXCLUDE_FROM_ALL)
  install(FILES ${FLASHTOOL_DOC_BUILD_DIR}/TECHNICIAN.txt
          DESTINATION . COMPONENT technician_zip EXCLUDE_FROM_ALL)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};technician_zip;/")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  # One page under both program names; each copy carries its own title.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${FLASHTOOL_DOC_SOURCE_DIR}/flashtool.1)
  file(READ ${FLASHTOOL_DOC_SOURCE_DIR}/flashtool.1 flashtool_page)
  foreach(name tarnwick dostrel)
    string(TOUPPER ${name} title)
    string(REGEX REPLACE "^\\.TH [A-Z]+ " ".TH ${title} " page "${flashtool_page}")
    file(WRITE ${FLASHTOOL_DOC_BUILD_DIR}/${name}.1 "${page}")
    install(FILES ${FLASHTOOL_DOC_BUILD_DIR}/${name}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES ${FLASHTOOL_DOC_SOURCE_DIR}/readerflash.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${FLASHTOOL_DOC_SOURCE_DIR}/TECHNICIAN.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ DEB)
  # The Debian package installs under /usr; its dependencies (the C and C++ runtimes,
  # libssl3 for libcrypto, libsqlite3-0 for the run database) are read from the programs
  # by dpkg-shlibdeps.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROJECT_NAME} developers <${PROJECT_NAME}@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION
      "tarnwick and dostrel flash an addressed RFID reader on a serial port: bootloader\n"
      "entry, system area check and rewrite, operating-system and application flash from\n"
      "Intel HEX files. readerflash runs them on several ports at once for a service\n"
      "bench, with a live board, a summary and a CSV job log.")
  string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flash tool for addressed RFID readers on a serial port")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
