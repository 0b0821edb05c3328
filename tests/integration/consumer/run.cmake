# Configures, builds and runs the consumer project both ways (cmake -P).
# In: NYX_SOURCE_DIR, NYX_BINARY_DIR (a built tree to install from),
# WORK_DIR, GENERATOR, CXX, BUILD_TYPE, NYX_VERSION.
function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}")
  endif()
endfunction()

set(consumer ${CMAKE_CURRENT_LIST_DIR})
set(configure -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
file(REMOVE_RECURSE ${WORK_DIR})

# add_subdirectory of the source tree; only what the program needs is built.
run_step(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/subdirectory ${configure} -DNYX_SOURCE_DIR=${NYX_SOURCE_DIR})
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory --target consumer)
run_step(${WORK_DIR}/subdirectory/consumer)

# find_package after installing the built tree into a temporary prefix.
run_step(${CMAKE_COMMAND} --install ${NYX_BINARY_DIR} --prefix ${WORK_DIR}/prefix)
run_step(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/package ${configure} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/package)
run_step(${WORK_DIR}/package/consumer)

# pkg-config against the same installed tree: the flags alone build and link
# the program (no CMake on the consumer's side).
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_files ${WORK_DIR}/prefix/*/nyx.pc)
if(NOT pc_files)
  message(FATAL_ERROR "the installed tree holds no nyx.pc")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs nyx RESULT_VARIABLE result OUTPUT_VARIABLE flags
                ERROR_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs nyx failed: ${flags}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --modversion nyx OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version STREQUAL NYX_VERSION)
  message(FATAL_ERROR "nyx.pc says version '${version}', the project ${NYX_VERSION}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run_step(${CXX} -DNYX_CONSUMER_ALL ${consumer}/main.cpp -o ${WORK_DIR}/pkgconfig-consumer ${flags})
run_step(${WORK_DIR}/pkgconfig-consumer)
message(STATUS "consumer built and ran with add_subdirectory, find_package and pkg-config")
