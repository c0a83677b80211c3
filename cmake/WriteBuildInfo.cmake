# cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file> -P WriteBuildInfo.cmake
# Writes the build-info source with the tree's revision: nine lower-case hex digits of HEAD
# (--short would lengthen them when a prefix is ambiguous), or "unknown" outside a git tree.
execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "unknown")
else()
  string(SUBSTRING "${revision}" 0 9 revision)
endif()
set(content "// Generated at build time. Do not edit.
namespace quorvane::build_info {
extern const char* const kGitRevision;
const char* const kGitRevision = \"${revision}\";
}  // namespace quorvane::build_info
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
