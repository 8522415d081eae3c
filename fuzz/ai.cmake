# What the local engine answers: the head, the status and the chunked body.
qel_add_fuzz_target(fuzz_ai_engine_answer ${CMAKE_CURRENT_LIST_DIR}/ai_engine_answer.cpp qel_ai)
