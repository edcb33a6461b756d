# tolvira_layer(<name> [QT])
#
# One static library per layer, tolvira_<name>, for the folder of the calling
# CMakeLists.txt. Its headers are included as "<name>/file.h" through an include
# root of its own in the build tree (build/<preset>/layers/<name>/, holding one
# link named <name> to the folder). A target sees that root only if it links the
# layer (PUBLIC include directory), so a layer that includes a header of a layer
# it does not link fails to compile instead of building by accident.
#
# QT: the layer is a Qt view layer and runs moc; the others have no Qt.
function(tolvira_layer name)
  cmake_parse_arguments(ARG "QT" "" "" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  add_library(tolvira_${name} STATIC)
  target_include_directories(tolvira_${name} PUBLIC ${root})
  if(NOT ARG_QT)
    set_target_properties(tolvira_${name} PROPERTIES AUTOMOC OFF)
  endif()
endfunction()
