# Checks that the shared library LIBRARY exports exactly the functions its header HEADER
# declares (MORVASK_API ... morvask_NAME(...)): no C++ name, no runtime template, nothing
# missing. Run as: cmake -DLIBRARY=... -DHEADER=... -P library_exports.cmake
find_program(NM_PROGRAM NAMES nm REQUIRED)
execute_process(COMMAND ${NM_PROGRAM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm -D ${LIBRARY} failed")
endif()
set(exported)
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
foreach(line IN LISTS lines)
  # "0000000000012340 T morvask_open": the name is the last field.
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND exported "${name}")
endforeach()

file(READ ${HEADER} header)
string(REGEX MATCHALL "MORVASK_API [^(;#]*morvask_[a-z_]+\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "^.*[ *](morvask_[a-z_]+)\\($" "\\1" name "${declaration}")
  list(APPEND declared "${name}")
endforeach()

list(SORT exported)
list(SORT declared)
if(NOT exported STREQUAL declared)
  string(REPLACE ";" "\n  " exported_lines "${exported}")
  string(REPLACE ";" "\n  " declared_lines "${declared}")
  message(FATAL_ERROR "exported:\n  ${exported_lines}\ndeclared in morvask.h:\n  ${declared_lines}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports the ${count} functions of morvask.h and nothing else")
