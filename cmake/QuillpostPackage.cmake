# The Debian package: "cpack -G DEB" in the build tree. Everything the install
# rules place goes into it under /usr; the dependencies come from
# dpkg-shlibdeps (package dpkg-dev). The default static link (QP_STATIC)
# needs no shared library, so that package depends on nothing.
set(QP_PACKAGE_MAINTAINER "Quillpost maintainers <quillpost@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillpost")
set(CPACK_PACKAGE_VENDOR "Quillpost")
set(CPACK_PACKAGE_VERSION "${QP_VERSION_TEXT}")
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
transport reads; quillpost-trace shows what a message would do, and checks a
route file, without delivering anything.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
