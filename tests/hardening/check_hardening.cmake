# Reads ELF files with readelf and fails unless each one shows the hardening
# every shipped file must have:
#   relro    a GNU_RELRO segment
#   now      immediate binding (BIND_NOW, or NOW in FLAGS_1)
#   stack    the stack protector, per compile unit: every C and C++ unit
#            linked into the file records -fstack-protector-strong among its
#            options (DWARF producer, which GCC writes with -g), so one
#            unhardened object beside hardened ones is caught. With
#            PROJECT_DIRS only units built in those folders count: the
#            toolchain's own objects (a sanitizer's preinit unit) are not
#            ours to harden. The options
#            are recorded only with debug information: a file without it (a
#            Release build) must at least import __stack_chk_fail, or, when
#            no function needed the guard, passes with a note
#   fortify  when EXPECT_FORTIFY is true and the file calls any libc function
#            that has a fortified twin, some __*_chk function imported
#   pie      programs are position-independent (DYN with PIE in FLAGS_1)
#
#   cmake -DREADELF=... -DEXPECT_FORTIFY=0|1 [-DBUILD_DIR=... -DCONFIG=...]
#         [-DPROJECT_DIRS="dir;dir"] -DPREFIX=... -DEXPECTED="name;name"
#         -P check_hardening.cmake
# With BUILD_DIR the build is first installed into PREFIX (emptied); every ELF
# file under PREFIX is checked and each EXPECTED file name must be among them.
#
#   cmake -DREADELF=... -DFILE=... -DEXPECT_MISSING="relro;now;..." -P ...
# checks one file that was built without hardening: passes only when each
# listed check fails on it, so the checks above can tell.
cmake_minimum_required(VERSION 3.16)

function(elf_findings file out_var)
  execute_process(COMMAND ${READELF} -W -h -l -d --dyn-syms ${file}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${file}: ${err}")
  endif()
  set(missing "")
  if(NOT text MATCHES "GNU_RELRO")
    list(APPEND missing relro)
  endif()
  if(NOT text MATCHES "\\(BIND_NOW\\)" AND NOT text MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW"
     AND NOT text MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND missing now)
  endif()
  units_without_guard(${file} units unguarded)
  if(units STREQUAL "NO_DEBUG_INFO")
    if(NOT text MATCHES "UND __stack_chk_fail")
      message(STATUS "${file}: no function needs the stack guard, no debug information to tell more")
    endif()
  elseif(unguarded)
    list(APPEND missing stack)
    string(REPLACE ";" ", " unguarded_text "${unguarded}")
    message(STATUS "${file}: compile units without -fstack-protector-strong: ${unguarded_text}")
  endif()
  # Fortified calls are the __<name>_chk functions other than the stack guard's.
  string(REPLACE "__stack_chk_fail" "" without_guard "${text}")
  set(fortifiable "mem(cpy|move|set)|st(r|p)n?cpy|strn?cat|v?s?n?printf|v?fprintf|read|pread64|fgets|fread|realpath|getcwd|recv|recvfrom|poll|wcs[a-z]+")
  if(EXPECT_FORTIFY AND without_guard MATCHES "UND (${fortifiable})(@|\n)"
     AND NOT without_guard MATCHES "UND __[a-z0-9_]+_chk")
    list(APPEND missing fortify)
  endif()
  if(text MATCHES "Type: +EXEC")
    list(APPEND missing pie)
  elseif(text MATCHES "Type: +DYN" AND text MATCHES "\\(INTERP\\)|Requesting program interpreter"
         AND NOT text MATCHES "\\(FLAGS_1\\)[^\n]*PIE")
    list(APPEND missing pie)
  endif()
  set(${out_var} "${missing}" PARENT_SCOPE)
endfunction()

# The C and C++ compile units of the file whose recorded options (DWARF
# producer) lack -fstack-protector-strong, by source name, into unguarded_var;
# units_var is NO_DEBUG_INFO when the file records no units.
function(units_without_guard file units_var unguarded_var)
  execute_process(COMMAND ${READELF} --debug-dump=info --dwarf-depth=1 ${file}
    OUTPUT_VARIABLE info ERROR_QUIET RESULT_VARIABLE rc)
  set(units NO_DEBUG_INFO)
  set(unguarded "")
  if(rc EQUAL 0)
    string(REPLACE ";" "," info "${info}")
    string(REPLACE "Compilation Unit @" ";" blocks "${info}")
    foreach(block IN LISTS blocks)
      if(NOT block MATCHES "DW_AT_producer[^\n]*: (GNU C|clang)[^\n]*")
        continue()
      endif()
      string(REGEX MATCH "DW_AT_name[^\n]*: ([^\n]*)" name_line "${block}")
      set(name "${CMAKE_MATCH_1}")
      if(PROJECT_DIRS)
        string(REGEX MATCH "DW_AT_comp_dir[^\n]*: ([^\n]*)" dir_line "${block}")
        get_filename_component(path "${name}" ABSOLUTE BASE_DIR "${CMAKE_MATCH_1}")
        set(ours FALSE)
        foreach(dir IN LISTS PROJECT_DIRS)
          string(FIND "${path}" "${dir}/" at)
          if(at EQUAL 0)
            set(ours TRUE)
          endif()
        endforeach()
        if(NOT ours)
          continue()
        endif()
      endif()
      set(units FOUND)
      string(REGEX MATCH "DW_AT_producer[^\n]*" producer "${block}")
      if(NOT producer MATCHES " -fstack-protector-strong")
        list(APPEND unguarded "${name}")
      endif()
    endforeach()
  endif()
  set(${units_var} ${units} PARENT_SCOPE)
  set(${unguarded_var} "${unguarded}" PARENT_SCOPE)
endfunction()

function(is_elf file out_var)
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT READELF)
  message(FATAL_ERROR "no readelf given")
endif()

if(DEFINED FILE)
  set(EXPECT_FORTIFY 1)
  elf_findings(${FILE} missing)
  foreach(check IN LISTS EXPECT_MISSING)
    if(NOT check IN_LIST missing)
      message(FATAL_ERROR "the '${check}' check passed on ${FILE}, built without it")
    endif()
  endforeach()
  message(STATUS "an unhardened file fails the checks: ${missing}")
  return()
endif()

if(BUILD_DIR)
  file(REMOVE_RECURSE ${PREFIX})
  set(config_args "")
  if(CONFIG)
    set(config_args --config ${CONFIG})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} ${config_args}
    OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install into ${PREFIX} failed: ${err}")
  endif()
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false ${PREFIX}/*)
set(failures "")
set(seen "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  is_elf(${file} elf)
  if(NOT elf)
    continue()
  endif()
  get_filename_component(name ${file} NAME)
  list(APPEND seen ${name})
  elf_findings(${file} missing)
  file(RELATIVE_PATH shown ${PREFIX} ${file})
  if(missing)
    string(REPLACE ";" ", " missing_text "${missing}")
    list(APPEND failures "${shown}: missing ${missing_text}")
  else()
    message(STATUS "${shown}: hardened")
  endif()
endforeach()
foreach(name IN LISTS EXPECTED)
  if(NOT name IN_LIST seen)
    list(APPEND failures "${name}: not installed")
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n  " failure_text "${failures}")
  message(FATAL_ERROR "installed files without their hardening:\n  ${failure_text}")
endif()
