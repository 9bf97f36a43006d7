# Generates qp_version.hpp into the build tree from the version in project()
# and QP_VERSION_SUFFIX (top-level CMakeLists.txt), so the programs' banner
# and the manual pages take the version from one place. The header also
# carries the configuration folder of an installed build.
#
# The packaged layout, fixed at build time:
#   QP_CONFIG_DIR  where an installed program looks for QUILLPST.CFG in place
#                  of its own folder (when neither -c nor ETC names a file);
#                  empty: the program's own folder, as a program run from a
#                  build tree does;
#   QP_STATE_DIR   mailboxes (mail/) and spool (spool/) of the samples;
#   QP_LOG_DIR     the log folder of the samples;
#   QP_ACCOUNT     the service account of the samples and the package.
set(QP_CONFIG_DIR "/etc/quillpost/" CACHE STRING
    "Configuration folder an installed build reads (empty: the program's own folder)")
set(QP_STATE_DIR "/var/lib/quillpost/" CACHE STRING "Mailbox and spool folder of the packaged layout")
set(QP_LOG_DIR "/var/log/quillpost/" CACHE STRING "Log folder of the packaged layout")
set(QP_ACCOUNT "quillpost" CACHE STRING "Service account of the packaged layout")
foreach(dir QP_CONFIG_DIR QP_STATE_DIR QP_LOG_DIR)
  if(${dir} AND NOT ${dir} MATCHES "^/.*/$")
    message(FATAL_ERROR "${dir} must be an absolute folder ending in /: '${${dir}}'")
  endif()
endforeach()
# The Debian version: "0.5.0~a" sorts before "0.5.0", so the release that
# follows this pre-release installs as an upgrade ("0.5.0a" would sort after).
set(QP_PACKAGE_VERSION "${PROJECT_VERSION}")
if(QP_VERSION_SUFFIX)
  set(QP_PACKAGE_VERSION "${PROJECT_VERSION}~${QP_VERSION_SUFFIX}")
endif()

set(QP_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qp_version.hpp.in
               ${QP_GENERATED_INCLUDE_DIR}/qp_version.hpp @ONLY)
include_directories(${QP_GENERATED_INCLUDE_DIR})
add_library(qp_version INTERFACE)
target_include_directories(qp_version INTERFACE ${QP_GENERATED_INCLUDE_DIR})
