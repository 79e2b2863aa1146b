# Install rules: the runtime component (the two libraries, the module in its plug-in folder,
# kmhost) and the development component (headers, CMake package, pkg-config file). Every path
# an installed file records is relative to itself, so the tree may be moved or unpacked
# anywhere.
set(KMLOG_MODULE_SUBDIR ${CMAKE_INSTALL_LIBDIR}/kmlog)
set(KMLOG_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/kmlog)

# Run paths relative to each file, so a moved tree still finds its own libraries first.
file(RELATIVE_PATH KMLOG_BIN_TO_LIB /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH KMLOG_MODULE_TO_LIB /root/${KMLOG_MODULE_SUBDIR} /root/${CMAKE_INSTALL_LIBDIR})
set_target_properties(KMrtl KMHost PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(KMLog KMLogSinks PROPERTIES INSTALL_RPATH "$ORIGIN/${KMLOG_MODULE_TO_LIB}")
if(TARGET kmhost)
  set_target_properties(kmhost PROPERTIES INSTALL_RPATH "$ORIGIN/${KMLOG_BIN_TO_LIB}")
endif()

# The front end (kmlog/kmlog.h) sits under include/, the full API under include/kmlog/.
target_include_directories(KMHost PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
foreach(target KMrtl KMHost)
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${KMLOG_INCLUDE_SUBDIR}>)
endforeach()

install(TARGETS KMrtl KMHost EXPORT KMLogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS KMLog KMLogSinks LIBRARY DESTINATION ${KMLOG_MODULE_SUBDIR} COMPONENT runtime)
if(TARGET kmhost)
  install(TARGETS kmhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${KMHOST_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# The headers a consumer needs: the front end; for the full API the run time, the root and log
# interfaces and the host's.
install(DIRECTORY include/kmlog DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
file(GLOB KMLOG_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  platform/rtl/*.h platform/host/*.h common/Kalmora_Common_Interface.h
  application/Kalmora_Application_Interfaces.h
  log/Kalmora_Log_Category.h log/Kalmora_Log_LogData.h log/Kalmora_Log_Layout.h
  log/Kalmora_Log_Appender.h log/Kalmora_Log_Logger.h datapersistence/*.h)
foreach(header IN LISTS KMLOG_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${KMLOG_INCLUDE_SUBDIR}/${dir} COMPONENT development)
endforeach()

include(CMakePackageConfigHelpers)
install(EXPORT KMLogTargets NAMESPACE KMLog:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KMLog
  COMPONENT development)
configure_package_config_file(cmake/KMLogConfig.cmake.in ${CMAKE_BINARY_DIR}/KMLogConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KMLog PATH_VARS KMLOG_MODULE_SUBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KMLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KMLogConfig.cmake ${CMAKE_BINARY_DIR}/KMLogConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KMLog COMPONENT development)

# pkg-config resolves ${pcfiledir} to the folder the file is found in.
file(RELATIVE_PATH KMLOG_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" KMLOG_PC_TO_PREFIX "${KMLOG_PC_TO_PREFIX}")
configure_file(cmake/kmlog.pc.in ${CMAKE_BINARY_DIR}/kmlog.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kmlog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
