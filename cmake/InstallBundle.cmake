# Runs inside `cmake --install` (see Install.cmake). file(INSTALL) honours
# DESTDIR and records every file in install_manifest.txt.
if(NOT OSTREL_BUNDLE_DIR)
  file(TO_CMAKE_PATH "$ENV{HOME}" home)
  string(FIND "${CMAKE_INSTALL_PREFIX}/" "${home}/" at)
  if(home AND at EQUAL 0)
    set(OSTREL_BUNDLE_DIR "${home}/Applications/Ostrel.app")
  else()
    set(OSTREL_BUNDLE_DIR "/Applications/Ostrel.app")
  endif()
endif()
set(OSTREL_APP_BIN "${OSTREL_BUNDLE_DIR}/Contents/MacOS")
message(STATUS "Ostrel.app: ${OSTREL_BUNDLE_DIR}")

file(INSTALL DESTINATION "${OSTREL_APP_BIN}" TYPE PROGRAM FILES ${OSTREL_PROGRAMS})

# Links, so the programs are on PATH while the tool still finds itself in
# the bundle (it resolves links before judging where it lies).
file(REMOVE_RECURSE "${OSTREL_STAGING_DIR}")
file(MAKE_DIRECTORY "${OSTREL_STAGING_DIR}/bin")
foreach(program IN LISTS OSTREL_PROGRAMS)
  get_filename_component(name "${program}" NAME)
  file(CREATE_LINK "${OSTREL_APP_BIN}/${name}" "${OSTREL_STAGING_DIR}/bin/${name}" SYMBOLIC)
  list(APPEND links "${OSTREL_STAGING_DIR}/bin/${name}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${OSTREL_BINDIR}" TYPE FILE FILES ${links})

configure_file("${OSTREL_SOURCE_DIR}/dist/systemd/ostrel-fphost.service.in"
               "${OSTREL_STAGING_DIR}/ostrel-fphost.service" @ONLY)
configure_file("${OSTREL_SOURCE_DIR}/dist/ostrel-companion.desktop.in"
               "${OSTREL_STAGING_DIR}/ostrel-companion.desktop" @ONLY)
# share/systemd/user is on the user manager's search path for ~/.local,
# /usr/local and /usr alike.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${OSTREL_DATADIR}/systemd/user" TYPE FILE
     FILES "${OSTREL_STAGING_DIR}/ostrel-fphost.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${OSTREL_DATADIR}/applications" TYPE FILE
     FILES "${OSTREL_STAGING_DIR}/ostrel-companion.desktop")
