# nyx_flags: warnings and sanitizers of the project's own targets. Libraries
# link it PRIVATE inside $<BUILD_INTERFACE>, so a project that adds nyx with
# add_subdirectory or find_package keeps its own flags.
add_library(nyx_flags INTERFACE)
target_compile_options(nyx_flags INTERFACE -Wall -Wextra)

if(NYX_SANITIZE STREQUAL "ON")  # the earlier boolean option
  set(NYX_SANITIZE address CACHE STRING "" FORCE)
elseif(NYX_SANITIZE STREQUAL "OFF")
  set(NYX_SANITIZE "" CACHE STRING "" FORCE)
endif()

set(NYX_SANITIZER_LINK_OPTIONS "")
if(NYX_SANITIZE STREQUAL "address")
  target_compile_options(nyx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
  set(NYX_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
elseif(NYX_SANITIZE STREQUAL "thread")
  target_compile_options(nyx_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  set(NYX_SANITIZER_LINK_OPTIONS -fsanitize=thread)
elseif(NYX_SANITIZE)
  message(FATAL_ERROR "NYX_SANITIZE must be address, thread or empty, not '${NYX_SANITIZE}'")
endif()
target_link_options(nyx_flags INTERFACE ${NYX_SANITIZER_LINK_OPTIONS})
