# The chat relay against the same request sent straight to the engine (the fake engine of the tests).
if(TARGET fake_engine)
  add_executable(ai_relay_bench ${CMAKE_CURRENT_LIST_DIR}/ai_relay_bench.cpp)
  target_link_libraries(ai_relay_bench PRIVATE qel_main_lib qel_ai qel_context)
  target_compile_definitions(ai_relay_bench PRIVATE QEL_FAKE_ENGINE="$<TARGET_FILE:fake_engine>")
  add_dependencies(ai_relay_bench fake_engine)
endif()
