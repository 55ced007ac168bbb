# How the programs are installed, and the Debian package made from that with
# CPack (scripts/package): both programs in a root-owned folder of their own,
# /usr/lib/tavo-agent, with /usr/bin/tavo-agent leading there. The agent finds
# tavo-devices beside its real path, and restic from Debian's package on PATH.

set(TAVO_PROGRAM_DIR lib/tavo-agent)
set(TAVO_DOC_DIR share/doc/tavo-agent)

install(TARGETS tavo-agent tavo-devices RUNTIME DESTINATION ${TAVO_PROGRAM_DIR})

set(staged ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${staged})
# A relative link, so that it holds wherever the tree is unpacked.
file(CREATE_LINK ../${TAVO_PROGRAM_DIR}/tavo-agent ${staged}/tavo-agent SYMBOLIC)
install(FILES ${staged}/tavo-agent DESTINATION bin)

# The manual page and the changelog carry the version; Debian wants them
# compressed without a time stamp, so that the same sources make the same
# package.
foreach(source IN ITEMS tavo-agent.8 changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${source} ${staged}/${source} @ONLY)
  add_custom_command(OUTPUT ${staged}/${source}.gz
    COMMAND gzip -9nc ${staged}/${source} > ${staged}/${source}.gz
    DEPENDS ${staged}/${source}
    VERBATIM)
endforeach()
add_custom_target(tavo_package_files ALL DEPENDS ${staged}/tavo-agent.8.gz ${staged}/changelog.gz)
install(FILES ${staged}/tavo-agent.8.gz DESTINATION share/man/man8)
install(FILES ${staged}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TAVO_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo-agent)
set(CPACK_PACKAGE_VERSION ${TAVO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(TAVO_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAVO_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libarchive is loaded only when restic is downloaded, so the shared-library
# scan no longer finds it. The schedule reads its zones from tzdata's files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "restic, libarchive13, tzdata")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup and remote-assistance agents of a Tavo appliance")
# The extended description; CPack puts the summary first and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavo-agent enrols this machine with an on-premises Tavo backup appliance,
keeps its data folder sealed against other local accounts, and runs as a
systemd service that backs the machine up with restic to the appliance's
repositories over mutual TLS, on the appliance's schedule.

tavo-devices, started by tavo-agent, connects the machine to the
appliance's management server for its inventory and for remote
assistance.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
