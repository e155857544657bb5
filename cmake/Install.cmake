# What `cmake --install` puts where, and the files a host author builds against: the
# plug-in with its SONAME, the C header, a CMake package and a pkg-config file, and for
# hsvadjust its man page and bash completion. Included from the top level after every
# subdirectory, so that it sees the targets they define.
#
# Components: "plugin" (the shared library), "tool" (hsvadjust, its man page and
# completion), "dev" (header, unversioned link, CMake and pkg-config files). The Debian
# packages are cut along them (cmake/Packaging.cmake).

# Debian puts libraries in the multiarch folder whatever the prefix (/usr/local/lib/<arch>
# is on the loader's path there too); GNUInstallDirs does so only for /usr. Some package
# found earlier may already have cached the plain "lib", so the choice is made here.
option(HSV_MULTIARCH_LIBDIR "Install the plug-in in lib/<multiarch> whatever the prefix" ON)
if(HSV_MULTIARCH_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HSV_PLUGIN_SOVERSION 1)
set(HSV_PLUGIN_SONAME "libhsvfilter.so.${HSV_PLUGIN_SOVERSION}")

if(TARGET hsvfilter)
  # A host loads the plug-in by its SONAME file; the plug-in's major version changes only
  # when the C interface breaks.
  set_target_properties(hsvfilter PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${HSV_PLUGIN_SOVERSION})

  # Shared libraries are not programs: Debian wants them 0644.
  install(TARGETS hsvfilter
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            COMPONENT plugin NAMELINK_SKIP)
  install(TARGETS hsvfilter
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
  # The dialog module, in the folder the plug-in looks in: beside it, under hsvfilter/.
  install(TARGETS hsvfilter_dialog
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/hsvfilter
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            COMPONENT plugin)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/pallix/filter_abi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pallix COMPONENT dev)

# The CMake package: an imported target whose file is the SONAME link, which is also
# what a host should dlopen, and the header's folder.
set(HSV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hsvfilter)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hsvfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/hsvfilterConfig.cmake
  INSTALL_DESTINATION ${HSV_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/hsvfilterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/hsvfilterConfig.cmake
              ${PROJECT_BINARY_DIR}/package/hsvfilterConfigVersion.cmake
  DESTINATION ${HSV_CMAKE_DIR} COMPONENT dev)

# The pkg-config file names its prefix as the one installed into, known only at install
# time: `cmake --install --prefix` and CPack (with DESTDIR) may each choose another.
set(HSV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${CMAKE_CURRENT_LIST_DIR}/hsvfilter.pc.in ${PROJECT_BINARY_DIR}/package/hsvfilter.pc.in @ONLY)
install(CODE "
  set(_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HSV_PC_DIR}/hsvfilter.pc\")
  message(STATUS \"Installing: \${_pc}\")
  file(READ \"${PROJECT_BINARY_DIR}/package/hsvfilter.pc.in\" _text)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _text \"\${_text}\")
  file(WRITE \"\${_pc}\" \"\${_text}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc}\")
" COMPONENT dev)

if(TARGET hsvadjust)
  # Where the installed hsvadjust finds the installed plug-in when neither --plugin nor
  # $HSVFILTER_PLUGIN names one: the absolute path, and the same path from the program's
  # own folder for an installation moved to another prefix.
  file(RELATIVE_PATH HSV_PLUGIN_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR}/${HSV_PLUGIN_SONAME})
  target_compile_definitions(hsvadjust PRIVATE
    HSV_INSTALLED_PLUGIN_PATH="${CMAKE_INSTALL_FULL_LIBDIR}/${HSV_PLUGIN_SONAME}"
    HSV_INSTALLED_PLUGIN_RELATIVE_PATH="${HSV_PLUGIN_FROM_BINDIR}")

  # With a versioned plug-in the host's build-tree link must keep the plain name it looks
  # for beside itself.
  add_custom_target(hsvfilter_beside_host
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:hsvfilter> ${PROJECT_BINARY_DIR}/bin/libhsvfilter.so
    DEPENDS hsvfilter
    VERBATIM)
  add_dependencies(hsvadjust hsvfilter_beside_host)

  install(TARGETS hsvadjust RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

  # The man page is made from --help, so it lists exactly the options this build has.
  find_program(HELP2MAN_EXECUTABLE help2man)
  if(HELP2MAN_EXECUTABLE)
    configure_file(${PROJECT_SOURCE_DIR}/docs/hsvadjust.h2m ${PROJECT_BINARY_DIR}/man/hsvadjust.h2m @ONLY)
    set(HSV_MAN_PAGE ${PROJECT_BINARY_DIR}/man/hsvadjust.1)
    # help2man runs the program through a shell without quoting its path, so it is given
    # one relative to the man folder: a checkout under a path with a space or a quote
    # still builds.
    file(RELATIVE_PATH hsv_man_to_bin ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/bin)
    add_custom_command(OUTPUT ${HSV_MAN_PAGE}.gz
      COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1
              "--name=adjust hue, saturation and value of images"
              --include=hsvadjust.h2m
              --output=hsvadjust.1 ./${hsv_man_to_bin}/$<TARGET_FILE_NAME:hsvadjust>
      # -n: no name or time stamp inside, so the same build gives the same bytes.
      COMMAND gzip -9nf hsvadjust.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
      DEPENDS hsvadjust ${PROJECT_BINARY_DIR}/man/hsvadjust.h2m
      COMMENT "Writing the hsvadjust man page"
      VERBATIM)
    add_custom_target(hsvadjust_man ALL DEPENDS ${HSV_MAN_PAGE}.gz)
    install(FILES ${HSV_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  else()
    message(STATUS "help2man not found: no man page for hsvadjust")
  endif()

  install(FILES ${PROJECT_SOURCE_DIR}/completion/hsvadjust.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME hsvadjust COMPONENT tool)
endif()

if(HSV_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/install/CMakeLists.txt)
  add_subdirectory(tests/install)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
