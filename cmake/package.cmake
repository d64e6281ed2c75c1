# The Debian package that releases ship and updates install, built by `make package` from this
# build: build/glimmerbox_<version>_<arch>.deb. CPack's DEB generator packs what the install
# rules below put under /usr, so the package is made from the very build that the tests ran on;
# dpkg-shlibdeps names the libraries the program links as its dependencies.
#
# The package always installs under /usr, whatever CMAKE_INSTALL_PREFIX says: the desktop program
# looks for its update helper at /usr/libexec/glimmerbox/install-update.
set(release_identifier "com.velmorrow.glimmerbox.desktop")
set(package_folder ${PROJECT_SOURCE_DIR}/desktop/package)
set(package_build ${CMAKE_BINARY_DIR}/package)
set(GLIMMERBOX_UPDATE_HELPER /usr/libexec/glimmerbox/install-update)

if(NOT GLIMMERBOX_APP_ID STREQUAL release_identifier)
  # A dev build's package would install a program that never updates under the release's names.
  install(CODE "message(FATAL_ERROR \"only a release build is packaged: GLIMMERBOX_APP_ID is ${GLIMMERBOX_APP_ID}\")")
endif()

# The release's date (SOURCE_DATE_EPOCH when set, for a reproducible package) and the texts that
# carry the version.
string(TIMESTAMP GLIMMERBOX_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${package_folder}/${release_identifier}.metainfo.xml.in
  ${package_build}/${release_identifier}.metainfo.xml @ONLY)
configure_file(${package_folder}/${release_identifier}.install-update.policy.in
  ${package_build}/${release_identifier}.install-update.policy @ONLY)
configure_file(${package_folder}/changelog.in ${package_build}/changelog @ONLY)
add_custom_command(OUTPUT ${package_build}/changelog.gz
  COMMAND gzip -9 -n -c ${package_build}/changelog > ${package_build}/changelog.gz
  DEPENDS ${package_build}/changelog)
add_custom_command(OUTPUT ${package_build}/glimmerbox.1.gz
  COMMAND gzip -9 -n -c ${package_folder}/glimmerbox.1 > ${package_build}/glimmerbox.1.gz
  DEPENDS ${package_folder}/glimmerbox.1)
add_custom_target(glimmerbox-package-docs ALL
  DEPENDS ${package_build}/changelog.gz ${package_build}/glimmerbox.1.gz)

install(TARGETS glimmerbox RUNTIME DESTINATION bin)
install(TARGETS glimmerbox-install-update RUNTIME DESTINATION libexec/glimmerbox)
install(FILES ${package_folder}/${release_identifier}.desktop DESTINATION share/applications)
foreach(size 32 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/glimmerbox-${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${release_identifier}.png)
endforeach()
install(FILES ${package_build}/${release_identifier}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${package_build}/${release_identifier}.install-update.policy
  DESTINATION share/polkit-1/actions)
install(FILES ${package_build}/glimmerbox.1.gz DESTINATION share/man/man1)
install(FILES ${package_folder}/copyright ${package_build}/changelog.gz
  DESTINATION share/doc/glimmerbox)
install(FILES ${PROJECT_SOURCE_DIR}/ui/fonts/Figtree-OFL.txt ${PROJECT_SOURCE_DIR}/ui/fonts/Gabarito-OFL.txt
  DESTINATION share/doc/glimmerbox/fonts)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimmerbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGE_CONTACT "The Glimmerbox team <team@glimmerbox.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo and video library on a drive of this PC, filled from phones")
set(CPACK_PACKAGE_DESCRIPTION
  "Glimmerbox keeps a household's photo and video library on a drive attached\n\
to this PC and fills it from phones, which pair with it once and upload over\n\
the home network or through a relay. One window shows the library: a\n\
timeline, a viewer, albums, recently removed items and the phones, the drive,\n\
an extra copy and the index backups.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://glimmerbox.app/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec and apt-get install updates; the web view plays the phones' videos with gst-libav.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, apt")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
