# Run at every build: records git's revision and whether tracked files are
# modified. The header is rewritten only when its content changes, so an
# unchanged revision rebuilds nothing.
#   -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -DINPUT=<template>
set(HALVARIN_GIT_REVISION "")
set(HALVARIN_GIT_MODIFIED "false")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE HALVARIN_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _hv_rev_status)
  if(NOT _hv_rev_status EQUAL 0)
    set(HALVARIN_GIT_REVISION "")
  endif()
  if(NOT HALVARIN_GIT_REVISION STREQUAL "")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE _hv_dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _hv_dirty STREQUAL "")
      set(HALVARIN_GIT_MODIFIED "true")
    endif()
  endif()
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
