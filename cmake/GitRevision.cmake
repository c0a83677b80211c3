# The abbreviated git revision of the source tree, for `version`. It is written at every build
# (not only at configure time), so a rebuild after a new commit shows the new revision; the file
# is rewritten only when the revision changed, so an unchanged tree rebuilds nothing.
set(QUORVANE_BUILD_INFO "${CMAKE_BINARY_DIR}/generated/build_info.cpp")
set(_write_build_info ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${QUORVANE_BUILD_INFO} -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake)
execute_process(COMMAND ${_write_build_info})
add_custom_target(quorvane_build_info COMMAND ${_write_build_info}
                  BYPRODUCTS ${QUORVANE_BUILD_INFO} VERBATIM)
set(QUORVANE_GENERATED_SOURCES ${QUORVANE_GENERATED_SOURCES} "${QUORVANE_BUILD_INFO}")
