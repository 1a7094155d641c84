# The failover schedule and the background build of the next epoch's DAG
# file, with the tool sources they use (the build takes the epoch's lock and
# reports load statuses through session.cpp, which needs the library loader).
add_executable(orvandelix_mine_next_tests
  ${CMAKE_CURRENT_LIST_DIR}/pool_failover_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/next_epoch_build_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/mine/pool_failover.cpp
  ${PROJECT_SOURCE_DIR}/tools/mine/next_epoch_build.cpp
  ${PROJECT_SOURCE_DIR}/tools/session.cpp
  ${PROJECT_SOURCE_DIR}/tools/library_loader.cpp
  ${PROJECT_SOURCE_DIR}/tools/dag_directory.cpp
  ${PROJECT_SOURCE_DIR}/tools/progress_bar.cpp
  ${PROJECT_SOURCE_DIR}/tools/hex.cpp
  ${PROJECT_SOURCE_DIR}/tools/tool_os_posix.cpp)
target_include_directories(orvandelix_mine_next_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tests)
find_package(Threads REQUIRED)
target_link_libraries(orvandelix_mine_next_tests PRIVATE
  orvandelix_internal orvandelix_core_hash orvandelix_storage orvandelix_platform
  GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
gtest_discover_tests(orvandelix_mine_next_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS tools)
