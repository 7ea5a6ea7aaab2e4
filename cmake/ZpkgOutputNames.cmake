# Every name the build answers to belongs to one target. Ninja builds a target by its own name and also by the
# name of the file it makes; when one target's file carries another target's name, `cmake --build --target
# <name>` quietly builds the wrong one (a test variant of an executable, written under the same file name in
# another folder, once stood in for the real one this way, and a script packed a file that was never built).
# Refused at configure time, once every target exists (the check runs at the end of the top-level folder):
#   - a target whose output file's name is the name of another target;
#   - two executables whose files have one name, whatever their folders: the name no longer says which is meant;
#   - two targets writing one file.
# Shared libraries may share a file name in different folders: a stand-in must carry the name the code loads
# from its folder (bin/nvme_sim/libhollin.so beside bin/libhollin.so), and nobody builds a library by its file
# name.
include_guard(GLOBAL)

# Sets <out_name> to the file name and <out_dir> to the folder of the file target <target> makes, or both to ""
# for a target that makes no file of its own (interface, object and custom targets).
function(_zpkg_output_file target out_name out_dir)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind RUNTIME)
    set(prefix "")
    set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(kind LIBRARY)
    set(prefix "${CMAKE_SHARED_LIBRARY_PREFIX}")
    set(suffix "${CMAKE_SHARED_LIBRARY_SUFFIX}")
  elseif(type STREQUAL "MODULE_LIBRARY")
    set(kind LIBRARY)
    set(prefix "${CMAKE_SHARED_MODULE_PREFIX}")
    set(suffix "${CMAKE_SHARED_MODULE_SUFFIX}")
  elseif(type STREQUAL "STATIC_LIBRARY")
    set(kind ARCHIVE)
    set(prefix "${CMAKE_STATIC_LIBRARY_PREFIX}")
    set(suffix "${CMAKE_STATIC_LIBRARY_SUFFIX}")
  else()
    set(${out_name} "" PARENT_SCOPE)
    set(${out_dir} "" PARENT_SCOPE)
    return()
  endif()
  # The first set of: the kind's own name, the target's output name, the target's name.
  set(base ${target})
  foreach(property OUTPUT_NAME ${kind}_OUTPUT_NAME)
    get_target_property(value ${target} ${property})
    if(value)
      set(base "${value}")
    endif()
  endforeach()
  foreach(property PREFIX SUFFIX)
    get_target_property(value ${target} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      string(TOLOWER ${property} variable)
      set(${variable} "${value}")
    endif()
  endforeach()
  get_target_property(dir ${target} ${kind}_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  set(${out_name} "${prefix}${base}${suffix}" PARENT_SCOPE)
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

function(zpkg_check_output_names)
  set(targets "")
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${found})
    list(APPEND dirs ${subdirs})
  endwhile()

  # Target names cannot repeat (CMake refuses that itself). Paths and file names are looked up in variables
  # named after their hex form, which any character of a name may take.
  set(problems "")
  foreach(target IN LISTS targets)
    _zpkg_output_file(${target} name dir)
    if(name STREQUAL "")
      continue()
    endif()
    if(name IN_LIST targets AND NOT name STREQUAL target)
      string(APPEND problems "\n  target ${target} writes ${dir}/${name}, and ${name} is the name of another target")
    endif()
    string(HEX "${dir}/${name}" path_key)
    if(DEFINED _zpkg_path_${path_key})
      string(APPEND problems "\n  targets ${_zpkg_path_${path_key}} and ${target} both write ${dir}/${name}")
      continue()
    endif()
    set(_zpkg_path_${path_key} ${target})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      string(HEX "${name}" name_key)
      if(DEFINED _zpkg_executable_${name_key})
        string(APPEND problems "\n  executables ${_zpkg_executable_${name_key}} and ${target} are both named ${name}")
      else()
        set(_zpkg_executable_${name_key} ${target})
      endif()
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Every target must have one name and one output file that no other target shares:"
                        "${problems}\nGive each file a name of its own (OUTPUT_NAME).")
  endif()
endfunction()

cmake_language(DEFER CALL zpkg_check_output_names)

if(BUILD_TESTING)
  add_test(NAME zpkg_output_names
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/output_names_test.sh ${CMAKE_COMMAND} ${CMAKE_GENERATOR}
            ${CMAKE_BINARY_DIR}/testwork/zpkg_output_names)
endif()
