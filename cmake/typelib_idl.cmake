# Writes the IDL that widl compiles: the type library text that `tallyport typelib`
# prints (from the same type description as IDispatch), after the declarations it
# refers to. Run with -DTOOL=<linux tallyport> -DEDITION=current|compat
# -DADO=<db/ado.cpp> -DOUT=<file>.
execute_process(COMMAND ${TOOL} typelib --edition ${EDITION}
                OUTPUT_VARIABLE idl RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR idl STREQUAL "")
  message(FATAL_ERROR "${TOOL} typelib --edition ${EDITION} failed (${rc}): ${err}")
endif()
# The recordsets the methods take are the component's own (db/ado.cpp), known to
# the library by their interface id.
file(STRINGS ${ADO} line REGEX "kIidRecordset = ")
string(REGEX MATCH "[0-9A-Fa-f]+-[0-9A-Fa-f-]+" iid "${line}")
if(iid STREQUAL "")
  message(FATAL_ERROR "no kIidRecordset in ${ADO}")
endif()
file(WRITE ${OUT}.tmp "import \"oaidl.idl\";\n\n[object, uuid(${iid}), dual, oleautomation, hidden]\n"
     "interface _Recordset : IDispatch {}\n\n${idl}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
