# The .exe as it ships: stripped, with its symbols and line tables beside it
# in OmbrelVoskUpdateRules.exe.debug (which a debugger finds through the
# .gnu_debuglink section), and the same bytes from every build of one commit.
#
# The static runtime brings debug sections even into a build without -g: the
# strip after linking is what keeps them out. ld and objcopy write the time
# of SOURCE_DATE_EPOCH into the PE header where they would write the time of
# the build: the environment's when it is set, else the time of the commit
# the build is made from, else 0.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(OMBREL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE OMBREL_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR NOT OMBREL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(OMBREL_SOURCE_DATE_EPOCH 0)
  endif()
endif()
message(STATUS "SOURCE_DATE_EPOCH of the .exe: ${OMBREL_SOURCE_DATE_EPOCH}")

set(OMBREL_WITH_EPOCH "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${OMBREL_SOURCE_DATE_EPOCH}")
# The link rule's launcher is one command line, not a list.
list(JOIN OMBREL_WITH_EPOCH " " launcher)
set_property(TARGET OmbrelVoskUpdateRules PROPERTY RULE_LAUNCH_LINK "${launcher}")
add_custom_command(TARGET OmbrelVoskUpdateRules POST_BUILD
  COMMAND ${OMBREL_WITH_EPOCH} "${CMAKE_OBJCOPY}" --only-keep-debug
          "$<TARGET_FILE:OmbrelVoskUpdateRules>" "$<TARGET_FILE:OmbrelVoskUpdateRules>.debug"
  COMMAND ${OMBREL_WITH_EPOCH} "${CMAKE_OBJCOPY}" --strip-all
          "--add-gnu-debuglink=$<TARGET_FILE:OmbrelVoskUpdateRules>.debug"
          "$<TARGET_FILE:OmbrelVoskUpdateRules>"
  COMMENT "Stripping OmbrelVoskUpdateRules.exe, its symbols kept in OmbrelVoskUpdateRules.exe.debug"
  VERBATIM)
