# The abbreviated git revision of the source tree, for `version`.
execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE QUORVANE_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR QUORVANE_GIT_REVISION STREQUAL "")
  set(QUORVANE_GIT_REVISION "unknown")
else()
  # `version` shows nine hex digits; --short would lengthen them when a prefix is ambiguous.
  string(SUBSTRING "${QUORVANE_GIT_REVISION}" 0 9 QUORVANE_GIT_REVISION)
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/build_info.cpp" CONTENT
"// Generated at configure time. Do not edit.
namespace quorvane::build_info {
extern const char* const kGitRevision;
const char* const kGitRevision = \"${QUORVANE_GIT_REVISION}\";
}  // namespace quorvane::build_info
" @ONLY)
set(QUORVANE_GENERATED_SOURCES ${QUORVANE_GENERATED_SOURCES} "${CMAKE_BINARY_DIR}/generated/build_info.cpp")
