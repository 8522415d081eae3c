# Page-given relative paths: the text rules, then placing the path under the documents root.
qel_add_fuzz_target(fuzz_documents_paths ${CMAKE_CURRENT_LIST_DIR}/documents_paths.cpp qel_documents)
