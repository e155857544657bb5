# Fails when a folder of hsvadjust includes a folder above it, or names a header without
# its folder. Run as: cmake -DSOURCE_DIR=<repo> -P CheckAppLayers.cmake
#
# Folders of apps/hsvadjust/, lowest first; each includes its own and lower ones only:
#   codec     what needs no libvips; inside it, the top (the input's bytes, byte order),
#             then common/ (what every format shares), then one folder a format, which
#             uses the top and common/ but never another format's folder
#   cli       the user's side every stage reports through: failure lines and exit
#             statuses, signals (whose temporary files output registers), the progress bar
#   output    the output file as coreutils treat it
#   formats   the table of formats and their traits
#   metadata  the blocks read from the input, and what each output format gets
#   pipeline  open, the file's output plan (settled once), the filter's pixels, the plug-in's run and its settings file, save
#   batch     the batch plan, the child processes that run the pipeline
#   main.cpp  on top: options and usage, and the run
# Headers are included by their path from apps/hsvadjust/ ("pipeline/image_save.h"), so
# a bare name is refused. libvips in codec/ and what hsvadjust may use of src/ are
# CheckLayers.cmake's.
set(program apps/hsvadjust)
set(rank_codec 0)
set(rank_cli 1)
set(rank_output 2)
set(rank_formats 3)
set(rank_metadata 4)
set(rank_pipeline 5)
set(rank_batch 6)
set(rank_main 7)

set(quoted_include "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\"")

# The folder a path inside apps/hsvadjust/ stands in: main for a file at the top, codec,
# codec/common or codec/FORMAT inside codec/, else its first folder.
function(layer_of path out)
  if(path MATCHES "^codec/([a-z0-9_]+)/")
    set(${out} "codec/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^([a-z0-9_]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} main PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/${program}/*.h" "${SOURCE_DIR}/${program}/*.cpp")
foreach(source ${sources})
  file(RELATIVE_PATH relative "${SOURCE_DIR}/${program}" "${source}")
  layer_of("${relative}" from)
  string(REGEX REPLACE "/.*" "" from_top "${from}")
  if(NOT DEFINED rank_${from_top})
    string(APPEND violations "  ${program}/${relative}: in no folder of the layering\n")
    continue()
  endif()
  file(STRINGS "${source}" lines REGEX "${quoted_include}")
  foreach(line ${lines})
    string(REGEX MATCH "${quoted_include}" _ "${line}")
    set(included "${CMAKE_MATCH_1}")
    if(NOT included MATCHES "/")
      string(APPEND violations "  ${program}/${relative}: ${line} (name its folder)\n")
      continue()
    endif()
    layer_of("${included}" to)
    string(REGEX REPLACE "/.*" "" to_top "${to}")
    if(NOT DEFINED rank_${to_top})
      continue()  # src/ and include/: CheckLayers.cmake's
    endif()
    set(allowed FALSE)
    if(to STREQUAL from)
      set(allowed TRUE)
    elseif(from_top STREQUAL "codec" AND to_top STREQUAL "codec")
      # The top, then common/, then the formats side by side.
      if(to STREQUAL "codec" OR (to STREQUAL "codec/common" AND NOT from STREQUAL "codec"))
        set(allowed TRUE)
      endif()
    elseif(rank_${to_top} LESS rank_${from_top})
      set(allowed TRUE)
    endif()
    if(NOT allowed)
      string(APPEND violations "  ${program}/${relative} (${from}): ${line} (${to} is not below it)\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against hsvadjust's layering:\n${violations}")
endif()
