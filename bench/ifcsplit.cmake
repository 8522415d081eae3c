# The IFC splitter against cp of the same file: run bench/ifcsplit_bench.sh with the built helper.
add_executable(ifcsplit_bench ${CMAKE_CURRENT_LIST_DIR}/ifcsplit_bench.cpp)
target_include_directories(ifcsplit_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ifcsplit_bench PRIVATE qel_ifcsplit)
# The split as the page meets it: qel_ifc_split through the program's dispatcher beside cp and split_ifc alone.
if(TARGET qel_main_lib)
  add_executable(ifcsplit_app_bench ${CMAKE_CURRENT_LIST_DIR}/ifcsplit_app_bench.cpp)
  target_link_libraries(ifcsplit_app_bench PRIVATE qel_main_lib qel_context qel_ifcsplit)
  target_compile_definitions(ifcsplit_app_bench PRIVATE QEL_WEBIFC_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/ifcsplit_webifc.js")
  add_dependencies(ifcsplit_app_bench ifcsplit_bench)
endif()
