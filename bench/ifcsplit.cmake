# The IFC splitter against cp of the same file: run bench/ifcsplit_bench.sh with the built helper.
add_executable(ifcsplit_bench ${CMAKE_CURRENT_LIST_DIR}/ifcsplit_bench.cpp)
target_include_directories(ifcsplit_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ifcsplit_bench PRIVATE qel_ifcsplit)
