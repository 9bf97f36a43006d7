# What "cmake --install" places, relative to CMAKE_INSTALL_PREFIX (and under
# DESTDIR when it is set):
#   bin/                                 the four programs
#   libexec/quillpost/quillpost-policy   the Postfix recipient check
#   lib/systemd/system/                  quillpost-lmtp.socket and
#                                        quillpost-lmtp@.service
#                                        (samples/lmtp/), not enabled
#   share/man/man1, share/man/man5       the manual pages (gzip -9n)
#   share/doc/quillpost/README.md        the README, copyright, changelog.gz
#   share/doc/quillpost/examples/        everything under samples/, the
#                                        templates (*.in) filled in
#   share/doc/quillpost/*.md             docs/*.md, when that folder exists
# and, outside the prefix, the default configuration
#   QP_CONFIG_DIR/QUILLPST.CFG, QUILLPS2.CFG  (samples/etc/)
#   /etc/logrotate.d/quillpost                (samples/logrotate/)
# which an install without DESTDIR writes only where no such file is yet, so
# a live configuration is never overwritten.
#
# The templates (samples/**/*.in) name the installed paths: @QP_BINDIR@ and
# @QP_LIBEXECDIR@ of the install's own prefix (filled in when the install
# runs, as the manual pages are), and the folders of the packaged layout
# fixed at build time (QP_CONFIG_DIR, which the programs read, QP_STATE_DIR,
# QP_LOG_DIR) and the service account QP_ACCOUNT.
# Tests, benchmarks and fuzz targets have no install rules.
include(GNUInstallDirs)

install(TARGETS quillpost quillpost-mda quillpost-trace quillpost-lmtp
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are installed by QuillpostManPages.cmake.

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB qp_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
if(qp_docs)
  install(FILES ${qp_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Everything under samples/, globbed at configure time (and again by every
# build, so sample files added later are shipped without a change here);
# left out are dot files and editor or patch leftovers. Scripts (files that
# start with "#!") are installed executable, everything else 0644, whatever
# the modes of the checkout. Templates go through install_samples.cmake.
set(qp_samples_dir ${PROJECT_SOURCE_DIR}/samples)
file(GLOB_RECURSE qp_samples RELATIVE ${qp_samples_dir} CONFIGURE_DEPENDS
     ${qp_samples_dir}/*)
list(FILTER qp_samples EXCLUDE REGEX "(^|/)\\.|~$|\\.orig$|\\.rej$")
list(SORT qp_samples)
set(QP_SAMPLE_TEMPLATES "")
foreach(sample ${qp_samples})
  get_filename_component(subdir ${sample} DIRECTORY)
  if(sample MATCHES "\\.in$")
    list(APPEND QP_SAMPLE_TEMPLATES ${sample})
    continue()
  endif()
  file(READ ${qp_samples_dir}/${sample} start LIMIT 2 HEX)
  if(start STREQUAL "2321")  # "#!"
    install(PROGRAMS ${qp_samples_dir}/${sample}
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${subdir})
  else()
    install(FILES ${qp_samples_dir}/${sample}
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${subdir})
  endif()
endforeach()

# The changelog (debian/changelog in the build tree) is written by
# QuillpostPackage.cmake, which knows the maintainer.
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_samples.cmake.in
               ${PROJECT_BINARY_DIR}/install_samples.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_samples.cmake)

# lintian's view of the static programs (cmake/debian/lintian-overrides
# says why); only a static link needs it.
if(QP_STATIC AND NOT QP_SANITIZE)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quillpost)
endif()
