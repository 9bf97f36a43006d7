# What "cmake --install" places, relative to CMAKE_INSTALL_PREFIX (and under
# DESTDIR when it is set):
#   bin/                                 the three programs
#   share/man/man1, share/man/man5       the manual pages
#   share/doc/quillpost/README.md        the README
#   share/doc/quillpost/examples/        everything under samples/
# Tests, benchmarks and fuzz targets have no install rules.
include(GNUInstallDirs)

install(TARGETS quillpost quillpost-mda quillpost-trace
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are installed by QuillpostManPages.cmake.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The samples directory is read when the install runs, so sample files added
# later (configurations for mail transports, POP3 servers, fetchmail) are
# shipped without a change here. Scripts (*.sh) stay executable.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        DIRECTORY_PERMISSIONS
          OWNER_READ OWNER_WRITE OWNER_EXECUTE
          GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN ".*" EXCLUDE
        PATTERN "*~" EXCLUDE
        PATTERN "*.orig" EXCLUDE
        PATTERN "*.rej" EXCLUDE
        PATTERN "*.sh"
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
