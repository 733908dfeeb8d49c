# Every build input is named in a list; these checks make a file or folder
# that no list names stop the configure step instead of being left out (or
# built in) without a word.

# mvks_add_listed_subdirectories(PARENT dir NAMES a b ...): adds each named
# folder, and fails when another folder of the parent has a CMakeLists.txt.
function(mvks_add_listed_subdirectories)
  cmake_parse_arguments(S "" "PARENT" "NAMES" ${ARGN})
  foreach(name ${S_NAMES})
    add_subdirectory(${S_PARENT}/${name})
  endforeach()
  file(GLOB candidates LIST_DIRECTORIES true CONFIGURE_DEPENDS ${S_PARENT}/*/CMakeLists.txt)
  foreach(file ${candidates})
    get_filename_component(dir ${file} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    if(NOT name IN_LIST S_NAMES)
      message(FATAL_ERROR "${dir} has a CMakeLists.txt but is not in the list of ${S_PARENT}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
