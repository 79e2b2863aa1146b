# Debian packages through CPack (./dev package): kmlog holds what runs (the two libraries with
# their sonames, the modules under lib/kmlog, kmhost and its manual page), kmlog-dev what builds
# against it (headers, the unversioned library links, the CMake package, kmlog.pc) and depends
# on the same kmlog. Each carries the copyright file, the changelog and lintian's overrides
# (cmake/debian/); lintian checks them in ./dev package and in the package test.

# The maintainer is the packager's to set: -DKMLOG_PACKAGE_MAINTAINER="Name <address>". The
# default is a placeholder that no archive would take; while it stands, an override tells
# lintian why the address is not a real one.
set(KMLOG_PACKAGE_PLACEHOLDER "KMLog for Linux packager <packager@localhost>")
set(KMLOG_PACKAGE_MAINTAINER "${KMLOG_PACKAGE_PLACEHOLDER}" CACHE STRING
  "Maintainer of the Debian packages, as Name <address>")
# The changelog entry's date, fixed so that the same sources give the same packages.
set(KMLOG_PACKAGE_DATE "Sun, 03 Jan 2027 00:00:00 +0000" CACHE STRING
  "Date of the Debian changelog entry (RFC 5322)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kmlog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KMLOG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kmlog)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "logging module for C++ with its run time and host framework
A logging module with loggers of five levels, simple, pattern and JSON
layouts, and file, console and HTTP appenders, configured from JSON.
.
This package holds the run time libKMrtl.so.1, the host framework
libKMHost.so.1, the modules under lib/kmlog/ (the logging module and the
sinks module) and kmhost, a program that checks configurations and logs
the lines of its input.")
# Library dependencies from the ELF files; the package's own libraries come from its tree.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME kmlog-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# kmlog/kmlog.h includes fmt's headers and its callers link libfmt.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev (>= 9)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "development files for the KMLog logging module
The C++20 front end kmlog/kmlog.h, the full headers of the run time and the
host framework, the CMake package KMLog and the pkg-config file kmlog.pc,
for programs that log through the module.")

# The shared libraries' cache is brought up to date by dpkg's trigger, not by maintainer
# scripts of the package's own: CPack writes those (postinst and postrm that call ldconfig)
# unless the package brings its own, so the runtime package's are taken out again once it is
# packed (cmake/debian/KMLogDebFinish.cmake).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/KMLogDebFinish.cmake)

# Per package: /usr/share/doc/<package>/copyright and changelog.gz (the packages are native:
# their version has no Debian revision), and the lintian overrides.
foreach(component IN ITEMS runtime development)
  string(TOUPPER ${component} upper)
  set(KMLOG_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(docdir ${CMAKE_BINARY_DIR}/debian/${KMLOG_DEB_PACKAGE})
  configure_file(cmake/debian/changelog.in ${docdir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${docdir}/changelog OUTPUT_FILE ${docdir}/changelog.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES cmake/debian/copyright ${docdir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KMLOG_DEB_PACKAGE} COMPONENT ${component})
  set(overrides "")
  if(KMLOG_PACKAGE_MAINTAINER STREQUAL KMLOG_PACKAGE_PLACEHOLDER)
    string(REGEX REPLACE ".*<(.*)>" "\\1" address "${KMLOG_PACKAGE_PLACEHOLDER}")
    string(APPEND overrides
      "# The maintainer is a placeholder until the packager sets KMLOG_PACKAGE_MAINTAINER\n"
      "# (cmake -DKMLOG_PACKAGE_MAINTAINER='Name <address>'); a package meant for an archive\n"
      "# must set it, and this override then goes.\n"
      "${KMLOG_DEB_PACKAGE}: bogus-mail-host Maintainer ${address}\n"
      "${KMLOG_DEB_PACKAGE}: bogus-mail-host-in-debian-changelog ${address} *\n")
  endif()
  if(component STREQUAL runtime)
    string(APPEND overrides
      "# The module, its run time and the host framework are built and released together, and\n"
      "# a module works only with the run time it was built with: the two libraries are not\n"
      "# offered for other programs apart from the module, so they share its package.\n"
      "${KMLOG_DEB_PACKAGE}: package-name-doesnt-match-sonames *\n")
  endif()
  if(overrides)
    file(WRITE ${docdir}/lintian-overrides "${overrides}")
    install(FILES ${docdir}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${KMLOG_DEB_PACKAGE} COMPONENT ${component})
  endif()
endforeach()
include(CPack)
