# `cpack -G DEB`: a Debian package of what `cmake --install` puts in place.
set(CPACK_PACKAGE_NAME vlx32)
set(CPACK_PACKAGE_VENDOR vlx32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "vlx32 starts other programs in the idle, normal, high or real-time CPU priority
class, from a small window or from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vlx32 developers <vlx32@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links come from dpkg-shlibdeps; Qt loads its SVG icon
# engine and its Wayland platform plugin at run time, so no link names them. The
# Wayland plugin pulls in Qt Quick and is only needed where there is no XWayland,
# so it is recommended (apt installs it by default) rather than required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, desktop-file-utils, hicolor-icon-theme")

include(CPack)
