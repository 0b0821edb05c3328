# Configures, builds and runs the consumer project both ways (cmake -P).
# In: NYX_SOURCE_DIR, NYX_BINARY_DIR (a built tree to install from),
# WORK_DIR, GENERATOR, CXX, BUILD_TYPE.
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
message(STATUS "consumer built and ran with add_subdirectory and with find_package")
