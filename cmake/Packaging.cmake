# Debian binary packages through CPack, one per install component (cmake/Install.cmake):
#   libhsvfilter1     the plug-in (named after its SONAME, as Debian names libraries)
#   hsvadjust         the command-line host, its man page and bash completion
#   libhsvfilter-dev  the C header, the unversioned link, the CMake and pkg-config files
# scripts/package configures a build for the /usr prefix and writes them into dist/.

set(HSV_PACKAGE_MAINTAINER "hsvfilter maintainers <maintainers@hsvfilter.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
# The packages' release: the upstream version, then Debian's own revision.
set(HSV_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages")
set(HSV_DEB_VERSION "${PROJECT_VERSION}-${HSV_PACKAGE_REVISION}")

# Every package carries the same copyright file and changelog under its own doc folder.
# Debian wants the changelog compressed with no name or time stamp inside (gzip -n).
set(HSV_DOC_STAGE ${PROJECT_BINARY_DIR}/package/doc)
# A new release needs its own entry at the top of packaging/changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _hsv_latest LIMIT_COUNT 1)
if(NOT _hsv_latest MATCHES "^hsvfilter \\(${HSV_DEB_VERSION}\\) ")
  message(WARNING "packaging/changelog does not begin with an entry for ${HSV_DEB_VERSION}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${HSV_DOC_STAGE}/changelog.Debian @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${HSV_DOC_STAGE}/copyright COPYONLY)
# hsvadjust's package also carries the README, which its man page names; compressed, as
# Debian wants documentation of more than 4 kB.
configure_file(${PROJECT_SOURCE_DIR}/README.md ${HSV_DOC_STAGE}/README.md COPYONLY)
foreach(doc changelog.Debian README.md)
  execute_process(COMMAND gzip -9nf ${HSV_DOC_STAGE}/${doc} RESULT_VARIABLE _gzip)
  if(NOT _gzip EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${doc}")
  endif()
endforeach()

foreach(pair plugin:libhsvfilter1 tool:hsvadjust dev:libhsvfilter-dev)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${HSV_DOC_STAGE}/copyright ${HSV_DOC_STAGE}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${HSV_DOC_STAGE}/README.md.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/hsvadjust COMPONENT tool EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hsvfilter)
set(CPACK_PACKAGE_VENDOR "hsvfilter")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HSV_PACKAGE_MAINTAINER}")
# Packages install under /usr whatever the build's own prefix. They are staged with
# DESTDIR under that real prefix, so that files written at install time (the pkg-config
# file) name /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin tool dev)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HSV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE hsvfilter)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HSV_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME libhsvfilter1)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
# The shlibs file lets packages that link the library depend on it (only the plug-in's
# package has a shared object, so only it gets one); the trigger has the loader's cache
# brought up to date once per dpkg run.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
  "Pallix image-filter plug-in adjusting hue, saturation and value
hsvfilter is a Pallix filter plug-in that adjusts the hue, saturation and
value of 24-bit images, bit-exact in double precision, on one thread or on
one worker per block. Hosts load it at run time through its C interface.
Its settings dialog (Qt 6) previews the adjustment live.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME hsvadjust)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
# hsvadjust loads the plug-in at run time, so no linker dependency names it.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libhsvfilter1 (= ${HSV_DEB_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "adjust hue, saturation and value of images from the command line
hsvadjust runs images through the hsvfilter plug-in and writes the
adjusted copies, one file or many at a time, with settings from the
command line, a settings file or the filter's own dialog.

It reads what libvips reads (JPEG, PNG, WebP, TIFF, GIF, HEIF, AVIF,
JPEG XL, JPEG 2000, PNM, SVG, PDF and more, BMP through ImageMagick) and
writes JPEG, PNG, WebP, TIFF, GIF, HEIF, AVIF, JPEG XL, JPEG 2000, PNM
and BMP, keeping EXIF, XMP, IPTC and ICC profiles where the output
format holds them.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libhsvfilter-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhsvfilter1 (= ${HSV_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "hsvfilter plug-in - development files
The C interface header of the hsvfilter Pallix image-filter plug-in, with
a CMake package (find_package(hsvfilter)) and a pkg-config file, for
writing hosts that load the plug-in.")

include(CPack)
