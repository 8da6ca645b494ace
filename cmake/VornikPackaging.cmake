# The Debian package: `cpack -G DEB` in a build folder (or `cmake --build <dir> --target package`) makes
# vornik_<version>_amd64.deb from the install rules, installed under /usr, with the dependencies that
# dpkg-shlibdeps finds in the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME vornik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vornik developers")
set(CPACK_PACKAGE_CONTACT ${VORNIK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "impedance meter using a stereo sound card")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORNIK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ALSA's PulseAudio plugin gives the "default" device on desktops with a sound server; pasuspender
# (pulseaudio-utils) frees a card for its own mixer; Xvfb runs the window without a display.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2-plugins")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseaudio-utils, xvfb")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Vornik turns an ordinary stereo sound card into a measuring instrument for
inductors, capacitors and resistors. The component under test is wired in
series with a reference resistor of known value; Vornik plays ten sines an
octave apart, records both input channels, estimates the complex impedance at
the ten frequencies, plots it and fits an inductance or a capacitance.
.
It calibrates the card's inputs, keeps the levels in range through the card's
mixer and gives the user's mixer settings back when it closes. Without sound
hardware it runs on a built-in simulated sound card.
.
The package holds the window program vornik and the command-line program
vornik-measure, which prints the readings as a table, CSV or JSON.")

include(CPack)
