# Debian packages through CPack (./dev package): kmlog holds what runs (the two libraries with
# their sonames, the module under lib/kmlog, kmhost), kmlog-dev what builds against it (headers,
# the unversioned library links, the CMake package, kmlog.pc) and depends on the same kmlog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kmlog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KMLog developers <kmlog@localhost>")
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
  "KMLog logging module, its run time and host framework\n libKMrtl.so.1, libKMHost.so.1, the module lib/kmlog/libKMLog.so and kmhost.")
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
  "KMLog development files\n The front end kmlog/kmlog.h, the full headers, the CMake package KMLog and kmlog.pc.")
include(CPack)
