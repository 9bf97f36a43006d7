# What "cmake --install" places, relative to CMAKE_INSTALL_PREFIX (and under
# DESTDIR when it is set):
#   bin/                                 the three programs
#   share/man/man1, share/man/man5       the manual pages
#   share/doc/quillpost/README.md        the README
#   share/doc/quillpost/examples/        everything under samples/
#   share/doc/quillpost/*.md             docs/*.md, when that folder exists
# Tests, benchmarks and fuzz targets have no install rules.
include(GNUInstallDirs)

install(TARGETS quillpost quillpost-mda quillpost-trace
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages are installed by QuillpostManPages.cmake.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB qp_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
if(qp_docs)
  install(FILES ${qp_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Everything under samples/, globbed at configure time (and again by every
# build, so sample files added later are shipped without a change here);
# left out are dot files and editor or patch leftovers. Scripts (files that
# start with "#!") are installed executable, everything else 0644, whatever
# the modes of the checkout.
set(qp_samples_dir ${PROJECT_SOURCE_DIR}/samples)
file(GLOB_RECURSE qp_samples RELATIVE ${qp_samples_dir} CONFIGURE_DEPENDS
     ${qp_samples_dir}/*)
list(FILTER qp_samples EXCLUDE REGEX "(^|/)\\.|~$|\\.orig$|\\.rej$")
list(SORT qp_samples)
foreach(sample ${qp_samples})
  get_filename_component(subdir ${sample} DIRECTORY)
  file(READ ${qp_samples_dir}/${sample} start LIMIT 2 HEX)
  if(start STREQUAL "2321")  # "#!"
    install(PROGRAMS ${qp_samples_dir}/${sample}
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${subdir})
  else()
    install(FILES ${qp_samples_dir}/${sample}
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${subdir})
  endif()
endforeach()
