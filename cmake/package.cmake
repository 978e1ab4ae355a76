# `make package` (scripts/package.sh): a Debian package of the program, its desktop entry, icon, AppStream
# metainfo, manual page and copyright. Its library dependencies are worked out by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mireo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Semblanco)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI avatar companion for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Mireo opens one small window, kept above the others, with a talking, animated
avatar and a chat panel. It sends the conversation to your own OpenClaw agent
gateway, streams the reply, and the avatar speaks it sentence by sentence while
the rest is still arriving. It lives in the tray, comes back with a global
shortcut, remembers where it was put and can start with the session.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Semblanco <support@semblanco.ai>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://semblanco.ai/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links open through xdg-open; the gateway token lives in a Secret Service such as GNOME Keyring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, speech-dispatcher")
include(CPack)
