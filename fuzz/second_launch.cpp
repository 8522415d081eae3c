// Arbitrary bytes as the data a later launch sends on the session bus (its last message, or a part sent ahead):
// decoding never crashes, what it takes stays inside the bounds and travels again unchanged, byte for byte, and
// the files it names are looked up as absolute paths, relative ones only against a working folder it sent.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

  // The same bytes as a part sent ahead of a launch's last message.
  GBytes* part_bytes = g_bytes_new(data, size);
  GVariant* pv = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(fw::launch_part_type), part_bytes, FALSE));
  g_bytes_unref(part_bytes);
  if (auto part = fw::decode_launch_part(pv)) {
    check(fw::launch_in_bounds(fw::Launch{*part, {}, {}}), "a decoded part outside the bounds of a message");
    GVariant* again = g_variant_ref_sink(fw::encode_launch_part(*part));
    auto round = fw::decode_launch_part(again);
    g_variant_unref(again);
    check(round && *round == *part, "a part changed on its way");
  }
  g_variant_unref(pv);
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
  std::vector<std::filesystem::path> found;
  while (auto file = pdffile::next_forwarded_file(cursor)) {
    check(file->is_absolute(), "a forwarded file that is not absolute");
    check(file->native().find('\0') == std::string::npos, "a forwarded path holding a NUL");
    found.push_back(std::move(*file));
    check(found.size() <= launch->args.size(), "more files than arguments");
  }

  // Without an absolute working folder the relative arguments name nothing: this process's folder is not the
  // launch's.
  if (!std::filesystem::path(launch->working_dir).is_absolute()) {
    std::vector<std::string> absolute;
    for (std::size_t i = 0; i < launch->args.size(); ++i)
      if (i == 0 || launch->args[i].starts_with('/')) absolute.push_back(launch->args[i]);
    pdffile::ArgCursor only_absolute{absolute, launch->working_dir};
    std::vector<std::filesystem::path> again;
    while (auto file = pdffile::next_forwarded_file(only_absolute)) again.push_back(std::move(*file));
    check(again == found, "a relative argument found without a working folder");
  }
  return 0;
}
