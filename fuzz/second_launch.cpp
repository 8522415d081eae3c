// Arbitrary bytes as the data a later launch sends on the session bus: decoding never crashes, what it takes
// stays inside the bounds and travels again unchanged, and the files it names are looked up as absolute paths.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/launch_message.hpp"
#include "fuzz/check.hpp"
#include "pdffile/paths.hpp"

using qel::fuzz::check;

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Untrusted serialised data, as the bus would hand it over; GLib normalises it before any read.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(fw::launch_message_type), bytes, FALSE));
  g_bytes_unref(bytes);
  auto launch = fw::decode_launch(v);
  g_variant_unref(v);
  if (!launch) return 0;

  check(fw::launch_in_bounds(*launch), "a decoded launch outside the bounds");
  GVariant* again = g_variant_ref_sink(fw::encode_launch(*launch));
  auto round = fw::decode_launch(again);
  g_variant_unref(again);
  check(round.has_value(), "a decoded launch does not travel again");
  check(round->args == launch->args && round->working_dir == launch->working_dir &&
            round->activation == launch->activation,
        "a launch changed on its way");

  pdffile::ArgCursor cursor{launch->args, launch->working_dir};
  int found = 0;
  while (auto file = pdffile::next_forwarded_file(cursor)) {
    check(file->is_absolute(), "a forwarded file that is not absolute");
    check(file->native().find('\0') == std::string::npos, "a forwarded path holding a NUL");
    check(++found <= static_cast<int>(launch->args.size()), "more files than arguments");
  }
  return 0;
}
