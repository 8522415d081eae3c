# The command bridge in the real web view, beside a plain custom-scheme answer and a loopback HTTPS fetch.
# Needs a display (run it under xvfb-run); never a test.
if(TARGET qel_framework_gtk AND TARGET qel_e2e_web AND NOT QEL_SANITIZE)
  add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bench_bridge PRIVATE qel_framework_gtk qel_context qel_documents qel_e2e_web)
  target_compile_definitions(bench_bridge PRIVATE QEL_BENCH_SITE="${CMAKE_CURRENT_LIST_DIR}/bridge")
endif()
