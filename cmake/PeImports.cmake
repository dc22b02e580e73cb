# kyv_pe_imports(OBJDUMP FILE VARIABLE): sets VARIABLE to the names of the DLLs that the Windows
# module FILE imports, in lower case (Windows matches them so), from objdump -p's "DLL Name:"
# lines. The one reader of a module's imports, for the install and for the archive's test.
function(kyv_pe_imports objdump file variable)
  execute_process(COMMAND "${objdump}" -p "${file}" OUTPUT_VARIABLE listing
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${variable} "${names}" PARENT_SCOPE)
endfunction()
