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
set(published_devcore "devcore/exports/DriverExports.h" "devcore/records/AbilityRecords.h" "devcore/records/ScanParam.h"
  "devcore/records/ScannerRecords.h" "devcore/records/DevInfo.h")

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
if(found GREATER 0)
  message(FATAL_ERROR "${found} include(s) cross a layer")
endif()
