# Checks that every component includes only what it may use:
#   cmake -DROOT=<source folder> -P CheckLayers.cmake
# Fails (a message per forbidden include) when a file of a component includes a header
# of a component it may not use. Tests, the machine's tools, test support and benchmarks
# may use anything.
#
# The rule per component: the folders its files may include from.
cmake_minimum_required(VERSION 3.20)

set(allowed_platform platform)
set(allowed_common common platform)
set(allowed_lld lld common platform)
set(allowed_hal hal common platform)
set(allowed_inproc inproc common platform)
set(allowed_devcore devcore platform)
set(allowed_configui configui common platform)
set(allowed_launcher launcher common platform)
set(allowed_sim sim platform)
# The driver's published interface, which the service may include (never the driver's code).
set(published_lld "lld/LLDInterface.h")
# The device core's published interface: its exports and the records they take, which the
# scanner's TWAIN data source (platform/twain, a front end of the device core) may include
# (never the device core's code).
set(published_devcore "devcore/DriverExports.h" "devcore/AbilityRecords.h" "devcore/ScanParam.h"
  "devcore/ScannerRecords.h" "devcore/DevInfo.h")

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(found 0)
foreach(component platform common lld hal inproc devcore configui launcher sim)
  if(NOT IS_DIRECTORY "${ROOT}/${component}")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${component}/*.h" "${ROOT}/${component}/*.cpp")
  foreach(file IN LISTS files)
    if(file MATCHES "/tests/")
      continue()
    endif()
    file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      # A header beside the file, named without its folder, is the component's own.
      if(NOT header MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" top "${header}")
      if(top IN_LIST allowed_${component})
        continue()
      endif()
      if(component STREQUAL "hal" AND header IN_LIST published_lld)
        continue()
      endif()
      if(file MATCHES "^platform/twain/" AND header IN_LIST published_devcore)
        continue()
      endif()
      if(NOT IS_DIRECTORY "${ROOT}/${top}")
        continue()  # a system or library header
      endif()
      message(SEND_ERROR "${file}: includes \"${header}\": ${component}/ may use only ${allowed_${component}}")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
endforeach()

# Test folders: a file may include from the tests/ folder of its own component only (a
# component's tests from their own folder); fakes and fixtures that several components use
# live in testsupport/. This covers every folder of the tree, tests, tools, fuzzers and
# benchmarks too, and includes written relative to the including file.
file(GLOB tree_folders RELATIVE "${ROOT}" "${ROOT}/*")
foreach(top IN LISTS tree_folders)
  if(NOT IS_DIRECTORY "${ROOT}/${top}" OR top MATCHES "^(\\.|build|cmake$)")
    continue()
  endif()
  file(GLOB_RECURSE tree_files RELATIVE "${ROOT}" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.cpp")
  foreach(file IN LISTS tree_files)
    file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*tests/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(header MATCHES "^\\.")
        # Relative to the including file: made relative to the tree.
        get_filename_component(dir "${ROOT}/${file}" DIRECTORY)
        get_filename_component(target "${dir}/${header}" ABSOLUTE)
        file(RELATIVE_PATH target "${ROOT}" "${target}")
      else()
        set(target "${header}")
      endif()
      if(NOT target MATCHES "(^|/)tests/")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" owner "${target}")
      if(owner STREQUAL top OR NOT IS_DIRECTORY "${ROOT}/${owner}")
        continue()
      endif()
      message(SEND_ERROR "${file}: includes \"${header}\": the tests/ folder of ${owner}/ is its own; "
        "shared test fixtures live in testsupport/")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
endforeach()

if(found GREATER 0)
  message(FATAL_ERROR "${found} include(s) cross a layer")
endif()
