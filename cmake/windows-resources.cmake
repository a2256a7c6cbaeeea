# The resources of OmbrelVoskUpdateRules.exe, compiled by windres into the
# .exe: the version (VERSIONINFO), which Windows Installer compares to decide
# whether a file is replaced on upgrade and which support staff read in the
# file's properties, and the application manifest.
#
# Sets OMBREL_FILE_VERSION (major.minor.patch.build) and, for the tests that
# read the resource back, OMBREL_RESOURCE_TEST_DEFINITIONS.
enable_language(RC)

# Each field of a Windows file version is 16 bits wide.
if(NOT OMBREL_BUILD_NUMBER MATCHES "^[0-9]+$" OR OMBREL_BUILD_NUMBER GREATER 65535)
  message(FATAL_ERROR "OMBREL_BUILD_NUMBER must be a number from 0 to 65535, not '${OMBREL_BUILD_NUMBER}'")
endif()
set(OMBREL_FILE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${OMBREL_BUILD_NUMBER}")

# Sets `out` to `text` as a string literal spells it: '\' doubled, a double
# quote written as `quote` ("" in a resource script, \" in C).
function(ombrel_string_literal out text quote)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "${quote}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(OMBREL_RC_TEMPLATE "${PROJECT_SOURCE_DIR}/src/run/OmbrelVoskUpdateRules.rc.in")
set(OMBREL_MANIFEST "${PROJECT_SOURCE_DIR}/src/run/OmbrelVoskUpdateRules.exe.manifest")
ombrel_string_literal(OMBREL_RC_DESCRIPTION "${PROJECT_DESCRIPTION}" "\"\"")
ombrel_string_literal(OMBREL_RC_COMPANY_NAME "${OMBREL_COMPANY_NAME}" "\"\"")
ombrel_string_literal(OMBREL_RC_LEGAL_COPYRIGHT "${OMBREL_LEGAL_COPYRIGHT}" "\"\"")
ombrel_string_literal(OMBREL_RC_MANIFEST "${OMBREL_MANIFEST}" "\"\"")
string(REPLACE "." "," OMBREL_RC_VERSION_FIELDS "${OMBREL_FILE_VERSION}")

set(OMBREL_RC "${PROJECT_BINARY_DIR}/OmbrelVoskUpdateRules.rc")
configure_file("${OMBREL_RC_TEMPLATE}" "${OMBREL_RC}" @ONLY)
# windres reads the manifest while it compiles; the build knows only the script.
set_source_files_properties("${OMBREL_RC}" PROPERTIES OBJECT_DEPENDS "${OMBREL_MANIFEST}")
target_sources(OmbrelVoskUpdateRules PRIVATE "${OMBREL_RC}")

# What the tests expect to find in the resource, as C string literals.
ombrel_string_literal(OMBREL_C_DESCRIPTION "${PROJECT_DESCRIPTION}" "\\\"")
ombrel_string_literal(OMBREL_C_COMPANY_NAME "${OMBREL_COMPANY_NAME}" "\\\"")
ombrel_string_literal(OMBREL_C_LEGAL_COPYRIGHT "${OMBREL_LEGAL_COPYRIGHT}" "\\\"")
set(OMBREL_RESOURCE_TEST_DEFINITIONS
    OMBREL_FILE_VERSION="${OMBREL_FILE_VERSION}"
    OMBREL_FILE_DESCRIPTION="${OMBREL_C_DESCRIPTION}"
    OMBREL_COMPANY_NAME="${OMBREL_C_COMPANY_NAME}"
    OMBREL_LEGAL_COPYRIGHT="${OMBREL_C_LEGAL_COPYRIGHT}")
