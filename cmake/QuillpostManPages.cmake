# The manual pages, man/<page>.in. They name the version and the installed
# paths of the programs and examples, so they are configured twice:
# - now, into <build>/man/<page>, with the paths of CMAKE_INSTALL_PREFIX:
#   these are the pages the tests read and "man <build>/man/<page>" shows;
# - when the install runs, with the prefix of that install (cpack installs
#   with /usr, "cmake --install --prefix" with its own): these are the pages
#   that are installed.
# QP_MAN_PAGES lists the pages of the build tree, QP_MAN_DIR is their folder.
include(GNUInstallDirs)
set(QP_MAN_SOURCES
  quillpost.1
  quillpost-mda.1
  quillpost-trace.1
  quillpost-lmtp.1
  quillpst.cfg.5
  quillps2.cfg.5)
# The folder of the systemd units (QuillpostInstall.cmake), which the
# quillpost-lmtp page names.
set(QP_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(QP_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QP_MAN_PAGES "")
foreach(page ${QP_MAN_SOURCES})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${QP_MAN_DIR}/${page} @ONLY)
  list(APPEND QP_MAN_PAGES ${QP_MAN_DIR}/${page})
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/install_man_pages.cmake.in
               ${PROJECT_BINARY_DIR}/install_man_pages.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_man_pages.cmake)
