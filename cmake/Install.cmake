# `cmake --install`: the three programs inside an application bundle (the
# control tool registers only from an Applications folder), links to them
# in <prefix>/bin, the systemd user unit, the desktop entry of the companion
# app, man pages and bash completion. The default prefix is ~/.local.
include(GNUInstallDirs)

set(OSTREL_BUNDLE_DIR "" CACHE PATH
  "Where the Ostrel.app bundle goes; empty: ~/Applications/Ostrel.app for a prefix in the home folder, else /Applications/Ostrel.app")

# Decided when installing, so that `cmake --install --prefix` places the
# bundle by the prefix actually used.
install(CODE "
  set(OSTREL_BUNDLE_DIR \"${OSTREL_BUNDLE_DIR}\")
  set(OSTREL_PROGRAMS \"$<TARGET_FILE:ostrel-fpctl>;$<TARGET_FILE:ostrel-fphost>;$<TARGET_FILE:ostrel-companion>\")
  set(OSTREL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(OSTREL_STAGING_DIR \"${PROJECT_BINARY_DIR}/install-staging\")
  set(OSTREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(OSTREL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallBundle.cmake\")
")

install(FILES docs/man/ostrel-fpctl.1 docs/man/ostrel-fphost.1 docs/man/ostrel-companion.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/completion/ostrel-fpctl dist/completion/ostrel-fphost dist/completion/ostrel-companion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what cmake --install put in place")
