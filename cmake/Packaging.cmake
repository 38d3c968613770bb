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
  # Laid out as Debian policy wants it (lintian checks it): manual pages and the
  # changelog compressed with gzip -9n (no name, no time stamp), a copyright file
  # beside the notes, programs stripped, a maintainer who can be written to.
  set(FLASHTOOL_PACKAGE_MAINTAINER "Reader Bench Team <bench@readerflash.invalid>"
      CACHE STRING "Maintainer of the Debian package: name <address>")
  # The changelog's date: the time of the sources' last commit, so that a rebuild
  # of the same sources makes the same package; the configure time without git.
  execute_process(COMMAND git log -1 --format=%ad --date=rfc
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE FLASHTOOL_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR FLASHTOOL_CHANGELOG_DATE STREQUAL "")
    string(TIMESTAMP FLASHTOOL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  find_program(FLASHTOOL_GZIP gzip REQUIRED)

  # One page under both program names; each copy carries its own title.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${FLASHTOOL_DOC_SOURCE_DIR}/flashtool.1)
  file(READ ${FLASHTOOL_DOC_SOURCE_DIR}/flashtool.1 flashtool_page)
  foreach(name tarnwick dostrel)
    string(TOUPPER ${name} title)
    string(REGEX REPLACE "^\\.TH [A-Z]+ " ".TH ${title} " page "${flashtool_page}")
    file(WRITE ${FLASHTOOL_DOC_BUILD_DIR}/${name}.1 "${page}")
  endforeach()
  configure_file(${FLASHTOOL_DOC_SOURCE_DIR}/readerflash.1 ${FLASHTOOL_DOC_BUILD_DIR}/readerflash.1
                 COPYONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${FLASHTOOL_DOC_BUILD_DIR}/changelog
                 @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${FLASHTOOL_DOC_BUILD_DIR}/copyright
                 @ONLY)
  set(compressed_docs "")
  foreach(file tarnwick.1 dostrel.1 readerflash.1 changelog)
    set(plain ${FLASHTOOL_DOC_BUILD_DIR}/${file})
    add_custom_command(OUTPUT ${plain}.gz
                       COMMAND ${FLASHTOOL_GZIP} -9nkf ${plain}
                       DEPENDS ${plain}
                       COMMENT "Compressing ${file}"
                       VERBATIM)
    list(APPEND compressed_docs ${plain}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
  foreach(name tarnwick dostrel readerflash)
    install(FILES ${FLASHTOOL_DOC_BUILD_DIR}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES ${FLASHTOOL_DOC_SOURCE_DIR}/TECHNICIAN.txt ${FLASHTOOL_DOC_BUILD_DIR}/copyright
                ${FLASHTOOL_DOC_BUILD_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_STRIP_FILES ON)
  # The Debian package installs under /usr; its dependencies (the C and C++ runtimes,
  # libssl3 for libcrypto, libsqlite3-0 for the run database, libodbc2 for a server
  # database) are read from the programs
  # by dpkg-shlibdeps.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHTOOL_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION
      "tarnwick and dostrel flash an addressed RFID reader on a serial port:\n"
      "bootloader entry, system area check and rewrite, operating-system and\n"
      "application flash from Intel HEX files. readerflash runs them on several\n"
      "ports at once for a service bench, with a live board, a summary and a CSV\n"
      "job log.")
  string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flash tool for addressed RFID readers on a serial port")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
