# Fails when a folder of src/ includes a folder above it in the layering, or when the host
# reaches past the C interface; the order of hsvadjust's own folders is
# CheckAppLayers.cmake's. Run as: cmake -DSOURCE_DIR=<repo> -P CheckLayers.cmake
#
# Layers, lowest first; a folder may include its own and lower layers only. util stands
# beside the layers and uses the platform alone. host (the host library) stands apart
# too: it sits on platform and tree, and only programs above the C interface use it.
set(rank_platform 0)
set(rank_record 0)
set(rank_tree 1)
set(rank_kernel 1)
set(rank_parallel 2)
set(rank_filter_base 3)
set(rank_dialog 4)
set(rank_filter 5)
set(rank_plugin 6)

set(project_include "^[ \t]*#[ \t]*include[ \t]+\"([a-z0-9_]+)/")
# libvips, however it is spelt.
set(vips_include "^[ \t]*#[ \t]*include[ \t]+[<\"]vips/")

set(violations "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp"
     "${SOURCE_DIR}/apps/*.h" "${SOURCE_DIR}/apps/*.cpp")
foreach(source ${sources})
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
  string(REGEX MATCH "^(src|apps)/([a-z0-9_]+)/" _ "${relative}")
  set(root "${CMAKE_MATCH_1}")
  set(folder "${CMAKE_MATCH_2}")
  # hsvadjust's codec: what needs no libvips, kept apart from the stages that use it.
  set(codec FALSE)
  if(relative MATCHES "^apps/[a-z0-9_]+/codec/")
    set(codec TRUE)
    set(folder codec)
  endif()
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+[<\"]")
  foreach(line ${lines})
    if(codec AND line MATCHES "${vips_include}")
      string(APPEND violations "  ${relative}: ${line} (the codec needs no libvips)\n")
      continue()
    endif()
    if(NOT line MATCHES "${project_include}")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    if(target STREQUAL folder)
      continue()
    endif()
    set(allowed FALSE)
    if(codec)
      if(target STREQUAL "platform")
        set(allowed TRUE)
      endif()
    elseif(target STREQUAL "pallix")
      set(allowed TRUE)
    elseif(root STREQUAL "apps")
      # The host speaks to the filter through the C interface alone, with the host
      # library, the tree and the platform, and uses its own folders (their order is
      # CheckAppLayers.cmake's).
      if(target MATCHES "^(host|platform|tree)$" OR IS_DIRECTORY "${SOURCE_DIR}/apps/${folder}/${target}")
        set(allowed TRUE)
      endif()
    elseif(folder STREQUAL "host")
      if(target MATCHES "^(platform|tree)$")
        set(allowed TRUE)
      endif()
    elseif(target STREQUAL "host")
      # Nothing of the filter's side knows the host's.
    elseif(folder STREQUAL "util")
      if(target STREQUAL "platform")
        set(allowed TRUE)
      endif()
    elseif(target STREQUAL "util")
      set(allowed TRUE)
    elseif(DEFINED rank_${folder} AND DEFINED rank_${target})
      if(rank_${target} LESS rank_${folder})
        set(allowed TRUE)
      endif()
    endif()
    if(NOT allowed)
      string(APPEND violations "  ${relative}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layering:\n${violations}")
endif()
