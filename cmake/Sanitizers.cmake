# HSV_SANITIZER selects one sanitizer build for every target, so that the plug-in and
# every program that loads it carry the same runtime.
set(HSV_SANITIZER "" CACHE STRING "address (with undefined behaviour), thread, or fuzzer (clang only)")

if(HSV_SANITIZER STREQUAL "address")
  # GCC's UBSan leaves out float-cast-overflow unless asked for it.
  set(_san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
           -fno-omit-frame-pointer)
elseif(HSV_SANITIZER STREQUAL "fuzzer")
  # libFuzzer's coverage in every library, AddressSanitizer and UBSan (whose float-cast
  # check clang includes); the fuzz targets alone link the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HSV_SANITIZER=fuzzer needs clang (libFuzzer)")
  endif()
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(HSV_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HSV_SANITIZER STREQUAL "")
  message(FATAL_ERROR "HSV_SANITIZER must be empty, address, thread or fuzzer")
endif()

if(DEFINED _san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
