# The Debian package: "cpack -G DEB" in the build directory. It installs into
# /usr (configuration in /etc/jex, unit in /usr/lib/systemd/system), creates
# the system user "jex" and keeps /etc/jex/jex.cfg as a conffile; it enables
# and starts nothing.
#
# The programs in the package are stripped; their debug information goes
# into the debug-symbol package jex-dbgsym_<version>_<arch>.ddeb written
# beside it (from a build type with debug information, the default
# RelWithDebInfo). The runtime libraries the package depends on are computed
# by dpkg-shlibdeps (package dpkg-dev), which packaging requires, as it
# requires file (package file) to find the programs.
set(CPACK_PACKAGE_NAME "jex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "jex project <support@jex.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring agent answering a central monitoring server")
# The extended description below the summary; dpkg shows each line as it
# stands, so each stays within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "jex runs on a host and carries out the file, log, process, CPU and network
tests and the actions that a central monitoring server asks for, one
encrypted, password-authenticated TCP request at a time. Includes the
command-line client jexget.")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Install with DESTDIR, so that the absolute paths of the configuration and
# the unit land in the package and never on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://jex.example.org")
# passwd for useradd in postinst; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/deb/conffiles"
    "${CMAKE_BINARY_DIR}/packaging/deb/postinst"
    "${CMAKE_BINARY_DIR}/packaging/deb/prerm"
    "${CMAKE_BINARY_DIR}/packaging/deb/postrm")
include(CPack)
