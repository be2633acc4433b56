# Installation rules and the Debian package (`cpack -G DEB`).
#
#   /usr/bin/driver-coap
#   /usr/bin/driver-coap-try                    a parse script tried on one payload, offline
#   /usr/lib/driver-coap/libnode.so.<N>         the script engine (V8), private
#   /etc/driver-coap/config.yaml                 example configuration (conffile)
#   /lib/systemd/system/driver-coap.service      the service, user driver-coap
#   /etc/logrotate.d/driver-coap                 rotation of /var/log/driver-coap/driver.log (conffile)
#   /usr/share/doc/driver-coap/README.md
#
# The package carries its own copy of the library that holds V8 (Debian's
# libnode, Node 18) instead of depending on Debian's libnode108: libnode108
# cannot be installed beside another Node.js (NodeSource's, for one), which
# many machines that run Node services have. The binary finds the copy
# through its RUNPATH ($ORIGIN/../lib/driver-coap), so the installed program
# needs nothing from the source or build tree; dpkg-shlibdeps derives the
# package's dependencies from the binary and the library (libuv, ICU,
# OpenSSL, gRPC, the broker clients, ...).
#
# Install and package from a built tree (the install step does not build):
#   cmake --build build --target driver-coap && cd build && cpack -G DEB
#   DESTDIR=/tmp/stage cmake --install build     # absolute /etc and unit paths land under DESTDIR

include(GNUInstallDirs)

set(DRIVER_PRIVATE_LIBDIR lib/driver-coap)
set(DRIVER_CONFIG_DIR /etc/driver-coap CACHE PATH "Where the configuration file is installed")
set(DRIVER_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit is installed")
set(DRIVER_LOGROTATE_DIR /etc/logrotate.d CACHE PATH "Where the logrotate configuration is installed")
# `cmake --install` and cpack install what is built; they do not build
# every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

if(NOT TARGET driver-coap OR NOT TARGET jsvm_libnode)
  return()
endif()

set(driver_programs driver-coap)
if(TARGET driver-coap-try)
  list(APPEND driver_programs driver-coap-try)
endif()
set_target_properties(${driver_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${DRIVER_PRIVATE_LIBDIR}")
install(TARGETS ${driver_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The library file itself (build/libnode may hold a link to the system's
# copy), installed under its SONAME, the name the binary asks for.
get_target_property(driver_libnode jsvm_libnode IMPORTED_LOCATION)
file(REAL_PATH ${driver_libnode} driver_libnode_file)
get_filename_component(driver_libnode_soname ${driver_libnode_file} NAME)
if(CMAKE_OBJDUMP)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${driver_libnode_file}
                  OUTPUT_VARIABLE driver_libnode_dump ERROR_QUIET)
  if(driver_libnode_dump MATCHES "SONAME +([^ \n]+)")
    set(driver_libnode_soname ${CMAKE_MATCH_1})
  endif()
endif()
install(FILES ${driver_libnode_file}
        DESTINATION ${DRIVER_PRIVATE_LIBDIR}
        RENAME ${driver_libnode_soname}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION ${DRIVER_CONFIG_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/driver-coap.service DESTINATION ${DRIVER_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate DESTINATION ${DRIVER_LOGROTATE_DIR} RENAME driver-coap)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/driver-coap)

# --- the Debian package -------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME driver-coap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CoAP device driver for the IoT platform")
set(CPACK_PACKAGE_DESCRIPTION
    "Receives measurements from devices over CoAP, runs the user's parse scripts on them and publishes one JSON message per device on the platform's broker (MQTT, RabbitMQ or Kafka).")
set(CPACK_PACKAGE_CONTACT "driver-coap maintainers <driver-coap@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd and groupadd for the service's user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
