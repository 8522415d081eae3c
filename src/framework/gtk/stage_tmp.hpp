/*
 * Prints a label and a monotonic time in milliseconds to stderr, only when QEL_STAGE was set at
 * first call.
 */
#pragma once
#include <time.h>
#include <cstdio>
#include <cstdlib>
inline void qel_stage(const char* what) {
  static bool on = std::getenv("QEL_STAGE") != nullptr;
  if (!on) return;
  timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "STAGE %s %.3f\n", what, ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
}
