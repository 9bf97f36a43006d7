# The Debian package: "cpack -G DEB" in the build tree. Everything the install
# rules place goes into it: the programs under /usr, the default
# configuration under QP_CONFIG_DIR and the logrotate file as conffiles, and
# maintainer scripts that make the service account QP_ACCOUNT, its folders
# and the Maildirs of the users the configuration names (postinst), and
# remove them on purge (postrm). The dependencies come from dpkg-shlibdeps
# (package dpkg-dev); the default static link (QP_STATIC) needs no shared
# library, so that package depends on nothing but the tools the scripts use.
#
# The Maintainer field: QP_PACKAGE_MAINTAINER when given; else DEBFULLNAME
# and DEBEMAIL from the environment (as dch takes them); else a placeholder
# on a reserved domain that says who to ask.
# The placeholder of earlier builds, on a host name that lintian refuses.
if(QP_PACKAGE_MAINTAINER STREQUAL "Quillpost maintainers <quillpost@localhost>")
  unset(QP_PACKAGE_MAINTAINER CACHE)
endif()
if(NOT QP_PACKAGE_MAINTAINER)
  if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
      set(qp_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
    else()
      set(qp_maintainer "$ENV{DEBEMAIL}")
    endif()
  else()
    set(qp_maintainer "Quillpost packager <packager@quillpost.invalid>")
  endif()
  set(QP_PACKAGE_MAINTAINER "${qp_maintainer}" CACHE STRING "Maintainer field of the Debian package")
endif()

set(QP_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
# The changelog entry of this version (installed as changelog.gz).
string(TIMESTAMP QP_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${QP_DEBIAN_DIR}/changelog @ONLY)
foreach(script postinst postrm conffiles)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script}.in ${QP_DEBIAN_DIR}/${script} @ONLY)
endforeach()
file(CHMOD ${QP_DEBIAN_DIR}/postinst ${QP_DEBIAN_DIR}/postrm
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillpost")
set(CPACK_PACKAGE_VENDOR "Quillpost")
set(CPACK_PACKAGE_VERSION "${QP_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "mail-routing filter for local delivery")
set(CPACK_PACKAGE_DESCRIPTION
"Quillpost is started by a mail transport, a script or fetchmail once per
message or batch. It reads each message's header block, works out senders
and recipients, evaluates a named section of a route file and delivers a
working copy of the message into local mailboxes (Maildir, mbox and three
POP3 server layouts), a spool directory, an external program or an event
semaphore, translating Cyrillic text between IBM 866, KOI8-R and
Windows-1251 on the way.
.
quillpost-mda is the same program with the sysexits exit codes a mail
transport reads; quillpost-lmtp speaks LMTP on standard input and output
(a systemd socket unit is included, not enabled), with a reply per
recipient; quillpost-trace shows what a message would do, and checks a
route file, without delivering anything.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${QP_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd and userdel (passwd), runuser (util-linux, essential) in the
# maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${QP_DEBIAN_DIR}/postinst;${QP_DEBIAN_DIR}/postrm;${QP_DEBIAN_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
