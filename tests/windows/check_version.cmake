# Finds Nemlo.dll's version record in the file's bytes, without Windows:
# the fixed part (FILEVERSION, PRODUCTVERSION) and the strings, as the
# resource compiler lays them out. Used on both architectures; under Wine,
# dll_test.cpp reads the same record through the version API.
# Usage: cmake -DDLL=... -DVERSION=1.2.0.1 -P check_version.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED DLL OR NOT DEFINED VERSION)
  message(FATAL_ERROR "check_version.cmake: DLL and VERSION must be given")
endif()
file(READ ${DLL} bytes HEX)
set(failures "")

# The offset (in bytes) of `pattern` (hex) at a byte boundary in `bytes`,
# or -1.
function(find_bytes pattern out)
  set(rest "${bytes}")
  set(skipped 0)
  while(TRUE)
    string(FIND "${rest}" "${pattern}" at)
    if(at EQUAL -1)
      set(${out} -1 PARENT_SCOPE)
      return()
    endif()
    math(EXPR odd "${at} % 2")
    if(odd EQUAL 0)
      math(EXPR offset "(${skipped} + ${at}) / 2")
      set(${out} ${offset} PARENT_SCOPE)
      return()
    endif()
    math(EXPR next "${at} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
    math(EXPR skipped "${skipped} + ${next}")
  endwhile()
endfunction()

# UTF-16LE of an ASCII string, as hex, without the terminator.
function(utf16 text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# A 32-bit value as little-endian hex.
function(le32 value out)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 v)
  string(LENGTH "${v}" n)
  while(n LESS 8)
    string(PREPEND v "0")
    math(EXPR n "${n} + 1")
  endwhile()
  string(TOLOWER "${v}" v)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" v "${v}")
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# ---- VS_VERSION_INFO and VS_FIXEDFILEINFO --------------------------------
utf16("VS_VERSION_INFO" key)
find_bytes("${key}0000" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} holds no VS_VERSION_INFO record")
endif()
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
list(GET parts 3 tweak)
le32("(${major} << 16) | ${minor}" ms)
le32("(${patch} << 16) | ${tweak}" ls)
# Signature 0xFEEF04BD, structure version 1.0, file version, product version.
set(fixed "bd04effe00000100${ms}${ls}${ms}${ls}")
find_bytes("${fixed}" fixed_at)
if(fixed_at EQUAL -1)
  string(APPEND failures "  no fixed part with FILEVERSION and PRODUCTVERSION ${VERSION}\n")
elseif(fixed_at LESS at)
  string(APPEND failures "  the fixed part lies before the VS_VERSION_INFO key\n")
endif()

# ---- StringFileInfo ---------------------------------------------------------
# A String entry: 6 header bytes, the key and its terminator, padding to 4
# bytes, the value and its terminator.
function(expect_string name value)
  utf16("${name}" k)
  utf16("${value}" v)
  string(LENGTH "${name}" n)
  math(EXPR odd "${n} % 2")
  set(padding "")
  if(odd)
    set(padding "0000")
  endif()
  find_bytes("${k}0000${padding}${v}0000" at)
  if(at EQUAL -1)
    set(failures "${failures}  no string ${name} = \"${value}\"\n" PARENT_SCOPE)
  endif()
endfunction()

expect_string(FileVersion "${VERSION}")
expect_string(ProductVersion "${VERSION}")
expect_string(ProductName "Nemlo")
expect_string(OriginalFilename "Nemlo.dll")
expect_string(InternalName "Nemlo")
expect_string(FileDescription "Nemlo measuring sensor driver library")
utf16("040904B0" table)
find_bytes("${table}0000" table_at)
if(table_at EQUAL -1)
  string(APPEND failures "  no string table 040904B0 (U.S. English, Unicode)\n")
endif()

if(failures)
  message(FATAL_ERROR "Version record of ${DLL}:\n${failures}")
endif()
message(STATUS "version record ${VERSION} with its strings found in ${DLL}")
