# Run by `cmake --install` and by CPack: installs formweb's systemd unit and
# its configuration file for the prefix being installed to, which is known
# only then (`--prefix`; /usr for the package). The unit names the program
# and the configuration file by their installed paths.
#
# Set by the install rule: FORMSTORE_SERVICE_SOURCE (this folder) and
# FORMSTORE_SERVICE_BINARY (a folder of the build for the configured files).

# Configuration files go to /etc for the prefix /usr, else under the prefix,
# as GNUInstallDirs places them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_etc /etc)
else()
  set(_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(FORMWEB_CONF ${_etc}/formweb/formweb.conf)
set(FORMWEB_USERS ${_etc}/formweb/users)
set(FORMWEB_PROGRAM ${CMAKE_INSTALL_PREFIX}/bin/formweb)

configure_file(${FORMSTORE_SERVICE_SOURCE}/formweb.service.in ${FORMSTORE_SERVICE_BINARY}/formweb.service @ONLY)
configure_file(${FORMSTORE_SERVICE_SOURCE}/formweb.conf.in ${FORMSTORE_SERVICE_BINARY}/formweb.conf @ONLY)
file(INSTALL ${FORMSTORE_SERVICE_BINARY}/formweb.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${FORMSTORE_SERVICE_BINARY}/formweb.conf DESTINATION ${_etc}/formweb)
