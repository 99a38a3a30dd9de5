# The export table of a .def file, read one way for the build's version
# script and for the checks of the built libraries (usable with -P too).
#   keyloom_def_exports(<def file> <names var> [<ordinals var>])
# sets <names var> to the exported names in file order and <ordinals var>
# to "ordinal=name" entries.
function(keyloom_def_exports def names_var)
  file(STRINGS "${def}" lines REGEX "^[ \t]+RSA_[A-Za-z]+[ \t]+@[0-9]+")
  set(names "")
  set(ordinals "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "(RSA_[A-Za-z]+)[ \t]+@([0-9]+)" m "${line}")
    list(APPEND names "${CMAKE_MATCH_1}")
    list(APPEND ordinals "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  endforeach()
  set(${names_var} "${names}" PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} "${ordinals}" PARENT_SCOPE)
  endif()
endfunction()
