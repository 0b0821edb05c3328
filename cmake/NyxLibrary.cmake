# nyx_library(<folder> [DEPENDS <lib>...] [LIBS <system lib>...])
# Builds every .cpp of the folder into the static library nyx_<folder>
# (alias and exported name nyx::<folder>). Consumers get the include
# directory, C++20 and the libraries; the project's flags stay private.
set(NYX_LIBRARIES "" CACHE INTERNAL "")
# NYX_LIB_PCH precompiles the standard headers most sources include, once per
# library: parsing them is most of a small file's compile time. Like the test
# programs' headers it is on by default only in unoptimised builds (GCC 12's
# -O2 warnings about libstdc++ internals surface through a precompiled header).
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(nyx_lib_pch_default ON)
else()
  set(nyx_lib_pch_default OFF)
endif()
option(NYX_LIB_PCH "Precompile the common standard headers of the libraries" ${nyx_lib_pch_default})
set(NYX_STD_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <deque> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span> <string>
    <string_view> <thread> <unordered_map> <variant> <vector>)
function(nyx_library folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(target nyx_${folder})
  if(sources)
    add_library(${target} STATIC ${sources} ${headers})
    set(scope PUBLIC)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:nyx_flags>)
    if(NYX_LIB_PCH)
      target_precompile_headers(${target} PRIVATE ${NYX_STD_PCH_HEADERS})
    endif()
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${target} ${scope} ${ARG_DEPENDS} ${ARG_LIBS})
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/nyx>)
  target_compile_features(${target} ${scope} cxx_std_20)
  # Code built with a sanitizer needs its run-time library at the final link.
  if(NYX_SANITIZER_LINK_OPTIONS)
    target_link_options(${target} INTERFACE $<BUILD_INTERFACE:${NYX_SANITIZER_LINK_OPTIONS}>)
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${folder})
  add_library(nyx::${folder} ALIAS ${target})
  set(NYX_LIBRARIES ${NYX_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()
