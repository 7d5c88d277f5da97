# Passes when PROGRAM, run with ARGS ("|" between arguments), ends with status 2, prints
# its usage on standard error and nothing on standard output (nothing was measured). With
# HELP set: ends with status 0 and prints its usage on standard output, measuring nothing
# (and with HELP_SAYS, the lines it must hold).
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 60)
if(HELP)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: status ${status}, not 0\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(NOT out MATCHES "^usage: [^\n]*\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: not its usage alone\nstdout: ${out}\nstderr: ${err}")
  endif()
  # With HELP_SAYS ("|" between them): each of those words starts a line of it, followed by
  # something said.
  string(REPLACE "|" ";" says "${HELP_SAYS}")
  foreach(word IN LISTS says)
    if(NOT out MATCHES "\n${word}: +[^ \n]")
      message(FATAL_ERROR "${PROGRAM} ${ARGS}: no line \"${word}: ...\" in its help\nstdout: ${out}")
    endif()
  endforeach()
  return()
endif()
if(NOT status STREQUAL "2")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: status ${status}, not 2\nstdout: ${out}\nstderr: ${err}")
endif()
# With NAMED set, what was wrong comes first, after the program's name (not its path).
if(NAMED AND NOT err MATCHES "^${NAMED}: ")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: standard error does not begin with \"${NAMED}: \": ${err}")
endif()
if(NOT err MATCHES "usage: ")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: no usage on standard error: ${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: printed on standard output: ${out}")
endif()
