# tarnwix_folder_library(<target> [LINKS <targets...>])
# The library of one source folder: every .cpp directly in the folder. A folder
# whose sources have not been written yet gives an interface library, so that
# what links it still configures.
function(tarnwix_folder_library target)
  cmake_parse_arguments(L "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${L_LINKS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${L_LINKS} Threads::Threads)
  endif()
endfunction()
