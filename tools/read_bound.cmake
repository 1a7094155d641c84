# The random-read bound as a small static library, shared by the orvandelix
# tool and the search benchmark; whichever directory comes first defines it.
if(NOT TARGET orvandelix_read_bound)
  add_library(orvandelix_read_bound STATIC ${CMAKE_CURRENT_LIST_DIR}/read_bound.cpp)
  target_include_directories(orvandelix_read_bound PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(orvandelix_read_bound PUBLIC orvandelix_internal orvandelix_platform)
endif()
