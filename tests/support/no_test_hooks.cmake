# Fails when a shipped binary (SHIPPED, a list) holds a name of the test hooks (the
# fault injection, the pipeline's request log, wait and switch, the ODBC engine's
# driver memory, the spool's size), or when the hooked edition (HOOKED) holds none
# of the fault injection's or the pipeline's, which would mean the check looks for
# the wrong names.
set(hook_names TALLYPORT_KILL_AT TALLYPORT_FAULT TEST_FailAt TEST_OperationCount TALLYPORT_EXCHANGE_LOG
    TALLYPORT_LATENCY_US TEST_Pipeline TEST_ForgetDrivers TEST_SetDefaultMemoryRows)
string(REPLACE ";" "|" hook_pattern "${hook_names}")
function(hooks_in file out)
  file(STRINGS ${file} found REGEX "${hook_pattern}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
foreach(file IN LISTS SHIPPED)
  hooks_in(${file} found)
  if(found)
    message(FATAL_ERROR "${file} holds a test hook: ${found}")
  endif()
endforeach()
foreach(name TALLYPORT_FAULT TALLYPORT_EXCHANGE_LOG TALLYPORT_LATENCY_US TEST_Pipeline)
  file(STRINGS ${HOOKED} found REGEX "${name}")
  if(NOT found)
    message(FATAL_ERROR "${HOOKED} does not hold ${name}: the check looks for the wrong names")
  endif()
endforeach()
message(STATUS "no test hook in ${SHIPPED}")
