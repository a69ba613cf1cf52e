# Batched compiles ("unity" builds): a library's .cpp files of one directory are compiled a few at a time,
# each batch one compile unit that includes them in turn. Every unit of this tree parses the same large
# headers (the standard library, {fmt}, gtest) and instantiates the same templates, which under the
# sanitizers costs more than the code itself; a batch pays for that once. The cost: a change to one file
# recompiles its batch, and names at namespace scope (anonymous namespaces included) must not repeat
# between the files of one directory.
#
# CMake has this built in (UNITY_BUILD), but its batch files include the sources by absolute path, so a
# clone elsewhere on the machine (as CI makes) never finds the objects ccache keeps; ours include them by a
# path relative to the batch file, and every build directory of CI sits at the same depth in the tree.
# Files outside the source tree (generated code) are compiled one by one, as before.
option(CORVANE_UNITY "Compile each directory's sources in batches (-DCORVANE_UNITY=OFF: file by file)" ON)
set(CORVANE_UNITY_BATCH 8 CACHE STRING "Most source files in one batch")

# corvane_unity(TARGET): replaces TARGET's .cpp sources under the source tree by batch files, one set per
# directory, of at most CORVANE_UNITY_BATCH files each. Does nothing when CORVANE_UNITY is off.
function(corvane_unity target)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(dirs "")
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
    if(NOT path MATCHES "\\.cpp$" OR NOT in_tree OR path MATCHES "^${PROJECT_BINARY_DIR}/")
      list(APPEND kept ${src})
      continue()
    endif()
    cmake_path(GET path PARENT_PATH dir)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    if(NOT DEFINED files_${key})
      list(APPEND dirs ${dir})
    endif()
    list(APPEND files_${key} ${path})
  endforeach()
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches "")
  foreach(dir ${dirs})
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(SORT files_${key})
    file(RELATIVE_PATH room ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${room}" room)
    # Files are dealt out in turn (the first to batch 0, the second to batch 1, ...), so that files whose
    # names begin alike, often the same subsystem's with helpers of the same names, land in different
    # batches.
    list(LENGTH files_${key} count)
    math(EXPR batch_count "(${count} + ${CORVANE_UNITY_BATCH} - 1) / ${CORVANE_UNITY_BATCH}")
    math(EXPR last "${batch_count} - 1")
    foreach(b RANGE ${last})
      set(text_${b} "")
    endforeach()
    set(i 0)
    foreach(path ${files_${key}})
      math(EXPR b "${i} % ${batch_count}")
      file(RELATIVE_PATH rel ${batch_dir} ${path})
      string(APPEND text_${b} "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
    endforeach()
    foreach(b RANGE ${last})
      file(CONFIGURE OUTPUT ${batch_dir}/${room}_${b}.cpp CONTENT "${text_${b}}" @ONLY)
      list(APPEND batches ${batch_dir}/${room}_${b}.cpp)
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${kept};${batches}")
endfunction()
