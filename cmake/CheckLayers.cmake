# Checks that every component includes only what it may use:
#   cmake -DROOT=<source folder> -P CheckLayers.cmake
# Fails (a message per forbidden include) when a file of a component includes a header
# of a component it may not use, or a file of one of platform/'s tiers a header of a tier
# above it. Tests, the machine's tools, test support and benchmarks may use anything.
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
set(allowed_frontends frontends platform)
# The suite's published interfaces: the driver's, which the service may include (never the
# driver's code), and the device core's. The front ends (frontends/: the programs and data
# source that load the suite's modules) may include every published interface.
set(published_lld "lld/LLDInterface.h")
set(published_devcore "devcore/DevCoreInterface.h")
set(published_interfaces ${published_lld} ${published_devcore})

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(found 0)
foreach(component platform common lld hal inproc devcore configui launcher sim frontends)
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
      if(component STREQUAL "frontends" AND header IN_LIST published_interfaces)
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

# platform/'s tiers, bottom up: the operating system's stand-ins (os/) use nothing above
# them; the capture platform (plx/) uses only os/. Its tests may use anything.
set(tier_allowed_os os)
set(tier_allowed_plx os plx)
foreach(tier os plx)
  if(NOT IS_DIRECTORY "${ROOT}/platform/${tier}")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/platform/${tier}/*.h" "${ROOT}/platform/${tier}/*.cpp")
  foreach(file IN LISTS files)
    if(file MATCHES "/tests/")
      continue()
    endif()
    file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"platform/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX REPLACE "^platform/([^/]+)/.*" "\\1" to "${header}")
      if(to IN_LIST tier_allowed_${tier})
        continue()
      endif()
      list(TRANSFORM tier_allowed_${tier} PREPEND "platform/" OUTPUT_VARIABLE may)
      message(SEND_ERROR "${file}: includes \"${header}\": platform/${tier}/ may use only ${may}")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
endforeach()


# ---- the device core's own layers ------------------------------------------------------
# Inside devcore/ each folder is a layer, listed here lowest first; a file of a layer may
# include from its own layer and the layers below it, never from one above. The files at
# the top of devcore/ (its published interface, which every layer may take its records
# from) count as the lowest layer. A folder that is no layer is refused, so that a new
# folder is given its place here. Tests may use anything.
set(devcore_layers records os transport image job scanner families factory exports)
if(IS_DIRECTORY "${ROOT}/devcore")
  file(GLOB_RECURSE devcore_files RELATIVE "${ROOT}/devcore" "${ROOT}/devcore/*.h" "${ROOT}/devcore/*.cpp")
  foreach(file IN LISTS devcore_files)
    if(file MATCHES "^tests/" OR file MATCHES "/tests/")
      continue()
    endif()
    if(file MATCHES "/")
      string(REGEX REPLACE "/.*" "" layer "${file}")
      list(FIND devcore_layers "${layer}" rank)
      if(rank LESS 0)
        message(SEND_ERROR "devcore/${file}: devcore/${layer}/ is no layer of the device core (${devcore_layers})")
        math(EXPR found "${found} + 1")
        continue()
      endif()
    else()
      set(layer "the top")
      set(rank 0)
    endif()
    file(STRINGS "${ROOT}/devcore/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"devcore/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX REPLACE "^devcore/" "" inner "${header}")
      if(inner MATCHES "/")
        string(REGEX REPLACE "/.*" "" used "${inner}")
        list(FIND devcore_layers "${used}" used_rank)
      else()
        set(used_rank 0)
      endif()
      if(used_rank GREATER rank)
        message(SEND_ERROR "devcore/${file}: includes \"${header}\": ${layer} of devcore/ may not use a layer above it")
        math(EXPR found "${found} + 1")
      endif()
    endforeach()
  endforeach()
endif()
# ---- end of the device core's own layers -----------------------------------------------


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
