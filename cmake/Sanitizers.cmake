# HSV_SANITIZER selects one sanitizer build for every target, so that the plug-in and
# every program that loads it carry the same runtime.
set(HSV_SANITIZER "" CACHE STRING "address (with undefined behaviour) or thread")

if(HSV_SANITIZER STREQUAL "address")
  # GCC's UBSan leaves out float-cast-overflow unless asked for it.
  set(_san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
           -fno-omit-frame-pointer)
elseif(HSV_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HSV_SANITIZER STREQUAL "")
  message(FATAL_ERROR "HSV_SANITIZER must be empty, address or thread")
endif()

if(DEFINED _san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
