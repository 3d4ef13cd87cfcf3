# Reads Nemlo.dll's export and import tables with objdump and checks them:
#   - exported: exactly the functions of EXPECTED (tests/abi/exports.txt),
#     those of EXTENSION (extension_exports.txt) and DllMain,
#     each under its plain name (no _ prefix, no @n), and nothing else;
#   - nemlo.def lists exactly those names;
#   - the DLL calls Nemlo.dll itself and needs only system DLLs (the C++
#     runtime and winpthread are linked in; the vendor's D2XX library is
#     loaded at run time, never imported);
#   - a client built against Nemlo.h and the import library (CLIENT) binds
#     to the plain names: on 32-bit Windows that proves the import library
#     maps the __stdcall symbols to them;
#   - DllMain is exported but private (PRIVATE in nemlo.def): the import
#     library (IMPLIB) does not carry it, so a plug-in DLL without a DllMain
#     of its own that links it (PLUGIN) imports the functions it calls and
#     never Nemlo.dll's load hook as its own.
# Usage: cmake -DOBJDUMP=... -DDLL=... -DDEF=... -DEXPECTED=... -DEXTENSION=... [-DCLIENT=...] [-DIMPLIB=...]
#              [-DPLUGIN=...] -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP DLL DEF EXPECTED EXTENSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports.cmake: ${var} not given")
  endif()
endforeach()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# objdump -p as a list of lines; brackets would upset CMake's list syntax.
function(private_headers file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${err}")
  endif()
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names a file imports from `dll`.
function(imports_from lines dll out)
  set(names "")
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\tDLL Name: (.*)$")
      string(TOLOWER "${CMAKE_MATCH_1}" name)
      string(TOLOWER "${dll}" wanted)
      if(name STREQUAL wanted)
        set(inside TRUE)
      else()
        set(inside FALSE)
      endif()
    elseif(inside AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +(.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line STREQUAL "")
      set(inside FALSE)
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(compare what actual expected)
  list(SORT actual)
  list(SORT expected)
  if(NOT actual STREQUAL expected)
    set(missing ${expected})
    list(REMOVE_ITEM missing ${actual})
    set(extra ${actual})
    list(REMOVE_ITEM extra ${expected})
    set(failures "${failures}  ${what}: missing [${missing}] unexpected [${extra}]\n" PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${EXPECTED} expected REGEX "^[A-Za-z_]")
# The extension interface's functions, listed apart from the operations.
file(STRINGS ${EXTENSION} extension REGEX "^[A-Za-z_]")
list(APPEND expected ${extension})
list(APPEND expected DllMain)
list(LENGTH expected expected_count)

# ---- The export table -------------------------------------------------------
private_headers(${DLL} lines)
set(exports "")
set(dll_name "")
set(inside FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(inside TRUE)
  elseif(inside AND line MATCHES "^\t< *[0-9]+> (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(inside AND line STREQUAL "")
    set(inside FALSE)
  elseif(line MATCHES "^Name[ \t]+[0-9a-f]+ (.+)$")
    set(dll_name "${CMAKE_MATCH_1}")
  endif()
endforeach()
compare("export table of ${DLL}" "${exports}" "${expected}")
if(NOT dll_name STREQUAL "Nemlo.dll")
  fail("the export directory names the DLL '${dll_name}', not Nemlo.dll")
endif()

# ---- The DLLs it needs ------------------------------------------------------
set(imported_dlls "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\tDLL Name: (.*)$")
    list(APPEND imported_dlls "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT imported_dlls)
  fail("no import table found")
endif()
foreach(dll IN LISTS imported_dlls)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
    fail("imports ${dll}, not a system DLL")
  endif()
endforeach()

# ---- nemlo.def ----------------------------------------------------------------
file(STRINGS ${DEF} def_lines)
set(def_names "")
set(inside FALSE)
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(inside TRUE)
  elseif(inside AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)?( +PRIVATE)?$")
    list(APPEND def_names "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_1 STREQUAL "DllMain" AND NOT CMAKE_MATCH_3)
      fail("${DEF} does not mark DllMain PRIVATE: the import libraries would carry it")
    elseif(NOT CMAKE_MATCH_1 STREQUAL "DllMain" AND CMAKE_MATCH_3)
      fail("${DEF} marks ${CMAKE_MATCH_1} PRIVATE: no import library would carry it")
    endif()
  endif()
endforeach()
compare("names in ${DEF}" "${def_names}" "${expected}")

# ---- The import library and a plug-in ------------------------------------------
if(DEFINED IMPLIB)
  file(STRINGS ${IMPLIB} implib_dllmain REGEX "DllMain")
  if(implib_dllmain)
    fail("the import library ${IMPLIB} carries DllMain")
  endif()
  file(STRINGS ${IMPLIB} implib_measure REGEX "Nemlo_Measure")
  if(NOT implib_measure)
    fail("the import library ${IMPLIB} does not carry Nemlo_Measure")
  endif()
endif()
if(DEFINED PLUGIN)
  private_headers(${PLUGIN} plugin_lines)
  imports_from("${plugin_lines}" Nemlo.dll plugin_imports)
  if(NOT plugin_imports STREQUAL "Nemlo_ClosePort")
    fail("the plug-in ${PLUGIN} imports [${plugin_imports}] from Nemlo.dll, not Nemlo_ClosePort alone")
  endif()
endif()

# ---- A client of the import library --------------------------------------------
if(DEFINED CLIENT)
  private_headers(${CLIENT} client_lines)
  imports_from("${client_lines}" Nemlo.dll client_imports)
  if(NOT client_imports)
    fail("${CLIENT} imports nothing from Nemlo.dll")
  endif()
  foreach(name IN LISTS client_imports)
    if(NOT name IN_LIST expected)
      fail("${CLIENT} imports '${name}' from Nemlo.dll, which is no plain export name")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "Nemlo.dll's tables are wrong:\n${failures}")
endif()
list(LENGTH imported_dlls imported_count)
string(REPLACE ";" ", " imported_text "${imported_dlls}")
message(STATUS "${expected_count} plain-named exports; imports only ${imported_text}")
