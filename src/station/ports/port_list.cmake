# The port list of `readerflash --list`: a common formatter and the OS's lister.
# Included by ports/CMakeLists.txt (and by the port-list tests); defined once.
if(NOT TARGET port_list)
  add_library(port_list STATIC ${CMAKE_CURRENT_LIST_DIR}/port_list.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/../os/port_listing_${FLASHTOOL_OS}.cpp)
  target_include_directories(port_list PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
  if(WIN32)
    # The registry and SetupAPI: system DLLs; friendly names in UTF-16 made UTF-8.
    target_link_libraries(port_list PUBLIC advapi32 setupapi station_text)
  endif()
endif()
