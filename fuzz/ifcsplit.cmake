# The model reader (lexer, relations, assignment, marking, rewriting) and the name decoding on arbitrary bytes.
qel_add_fuzz_target(fuzz_ifcsplit_model ${CMAKE_CURRENT_LIST_DIR}/ifcsplit_model.cpp qel_ifcsplit)
qel_add_fuzz_target(fuzz_ifcsplit_names ${CMAKE_CURRENT_LIST_DIR}/ifcsplit_names.cpp qel_ifcsplit)
