# Fails when a shipped binary (SHIPPED, a list) holds a name of the fault injection,
# or when the hooked edition (HOOKED) holds none, which would mean the check looks
# for the wrong names.
set(hook_names TALLYPORT_KILL_AT TALLYPORT_FAULT TEST_FailAt TEST_OperationCount TEST_SetDefaultMemoryRows)
function(hooks_in file out)
  file(STRINGS ${file} found REGEX "TALLYPORT_KILL_AT|TALLYPORT_FAULT|TEST_FailAt|TEST_OperationCount|TEST_SetDefaultMemoryRows")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
foreach(file IN LISTS SHIPPED)
  hooks_in(${file} found)
  if(found)
    message(FATAL_ERROR "${file} holds a test hook: ${found}")
  endif()
endforeach()
hooks_in(${HOOKED} found)
if(NOT found)
  message(FATAL_ERROR "${HOOKED} holds none of ${hook_names}: the check looks for the wrong names")
endif()
message(STATUS "no test hook in ${SHIPPED}")
