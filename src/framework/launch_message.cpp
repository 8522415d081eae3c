/*
 * Turns a Launch into GVariant values and back: "(aayays)" for a whole launch and "(aay)" for a
 * part of its arguments. It also computes where to cut the arguments into parts. Decoding checks
 * the type first. It then bounds the serialised size against the argument count before copying
 * bytes, and finally applies launch_in_bounds.
 */
#include "framework/launch_message.hpp"

#include <glib.h>

namespace qel::fw {

namespace {

GVariant* bytes_value(const std::string& s) {
  // Element size 1. An empty string gives an empty array.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), sizeof(char));
}

std::string bytes_of(GVariant* v) {
  gsize len = 0;
  const void* data = g_variant_get_fixed_array(v, &len, sizeof(char));
  // An empty array may give no data pointer, so length zero builds an empty string instead.
  return len ? std::string(static_cast<const char*>(data), len) : std::string();
}

GVariant* args_value(std::span<const std::string> args) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("aay"));
  for (const auto& a : args) g_variant_builder_add_value(&list, bytes_value(a));
  return g_variant_builder_end(&list);
}

// The bytes plus their framing (an offset each) bound the serialised size, judged before any byte is copied.
bool fits_one_message(GVariant* params, gsize count) {
  // With 2 arguments the value may hold at most launch_max_bytes + 5 × 9 + 64 = launch_max_bytes +
  // 109 bytes.
  return count <= launch_max_args && g_variant_get_size(params) <= launch_max_bytes + (count + 3) * 9 + 64;
}

std::vector<std::string> args_of(GVariant* list) {
  const gsize count = g_variant_n_children(list);
  std::vector<std::string> args;
  args.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    args.push_back(bytes_of(item));
    g_variant_unref(item);
  }
  return args;
}

}  // namespace

GVariant* encode_launch(const Launch& launch) {
  GVariant* items[] = {args_value(launch.args), bytes_value(launch.working_dir),
                       g_variant_new_string(launch.activation.c_str())};
  return g_variant_new_tuple(items, 3);
}

std::optional<Launch> decode_launch(GVariant* params) {
  // The type check fixes the shape, so children 0 to 2 and "&s" below match.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(launch_message_type))) return std::nullopt;
  GVariant* list = g_variant_get_child_value(params, 0);
  const bool fits = fits_one_message(params, g_variant_n_children(list));
  Launch launch;
  if (fits) {
    launch.args = args_of(list);
    GVariant* wd = g_variant_get_child_value(params, 1);
    launch.working_dir = bytes_of(wd);
    g_variant_unref(wd);
    const gchar* startup = nullptr;
    // "&s" borrows the text from params; it is copied into activation at once.
    g_variant_get_child(params, 2, "&s", &startup);
    launch.activation = startup;
  }
  g_variant_unref(list);
  // Checked after the unref, so list is released on every path.
  if (!fits || !launch_in_bounds(launch)) return std::nullopt;
  return launch;
}

GVariant* encode_launch_part(std::span<const std::string> args) {
  GVariant* items[] = {args_value(args)};
  return g_variant_new_tuple(items, 1);
}

std::optional<std::vector<std::string>> decode_launch_part(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(launch_part_type))) return std::nullopt;
  GVariant* list = g_variant_get_child_value(params, 0);
  std::optional<std::vector<std::string>> args;
  if (fits_one_message(params, g_variant_n_children(list))) args = args_of(list);
  g_variant_unref(list);
  // A part is checked as a launch with an empty folder and startup id.
  if (!args || !launch_in_bounds(Launch{*args, {}, {}})) return std::nullopt;
  return args;
}

std::optional<std::vector<std::size_t>> launch_part_ends(const Launch& launch) {
  const auto& args = launch.args;
  const std::size_t n = args.size();
  // What the arguments from i on hold; the last message carries the folder and startup id besides them.
  std::vector<std::size_t> rest(n + 1, 0);
  // Suffix sums: sizes 3, 4, 5 give rest = {12, 9, 5, 0}.
  for (std::size_t i = n; i-- > 0;) rest[i] = rest[i + 1] + args[i].size();
  const std::size_t beside = launch.working_dir.size() + launch.activation.size();
  if (beside > launch_max_bytes) return std::nullopt;
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  // Greedy cut. With a limit of 10 bytes, sizes 4, 4, 4 and beside 2, rest[0] + 2 = 14 > 10, so
  // the part [0, 2) holds 8 bytes. Then rest[2] + 2 = 6 fits, and ends = {2}.
  while (n - at > launch_max_args || rest[at] + beside > launch_max_bytes) {
    std::size_t end = at, bytes = 0;
    while (end < n && end - at < launch_max_args && bytes + args[end].size() <= launch_max_bytes)
      bytes += args[end++].size();
    // A single argument larger than the limit can never be sent.
    if (end == at) return std::nullopt;
    ends.push_back(end);
    at = end;
  }
  return ends;
}

}  // namespace qel::fw
