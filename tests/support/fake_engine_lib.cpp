// The library of fake_engine_linked.
extern "C" const char* fake_engine_health() { return R"({"status":"ok"})"; }
