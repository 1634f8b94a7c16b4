# Runs ${PROG} with a pipe as standard output: the message alone arrives, and the status is 1.
execute_process(COMMAND ${PROG} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT out MATCHES "^Called success!\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PROG}: status '${status}', output '${out}', standard error '${err}'")
endif()
