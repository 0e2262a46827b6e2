# The host's place on the user's desktop: notifications on the session bus,
# the file managers' bookmarks, and what systemd is told about the service.
add_library(ostrel_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/notice_coalescer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_bus_notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_bookmarks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kde_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bookmarks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager.cpp
)
target_include_directories(ostrel_desktop PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ostrel_desktop
  PUBLIC ostrel_platform Threads::Threads
  PRIVATE ostrel_warnings PkgConfig::SYSTEMD PkgConfig::LIBXML2)
