#include "framework/launch_message.hpp"

#include <glib.h>

namespace qel::fw {

namespace {

GVariant* bytes_value(const std::string& s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), sizeof(char));
}

std::string bytes_of(GVariant* v) {
  gsize len = 0;
  const void* data = g_variant_get_fixed_array(v, &len, sizeof(char));
  return len ? std::string(static_cast<const char*>(data), len) : std::string();
}

}  // namespace

GVariant* encode_launch(const Launch& launch) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("aay"));
  for (const auto& a : launch.args) g_variant_builder_add_value(&list, bytes_value(a));
  GVariant* items[] = {g_variant_builder_end(&list), bytes_value(launch.working_dir),
                       g_variant_new_string(launch.activation.c_str())};
  return g_variant_new_tuple(items, 3);
}

std::optional<Launch> decode_launch(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(launch_message_type))) return std::nullopt;
  GVariant* list = g_variant_get_child_value(params, 0);
  const gsize count = g_variant_n_children(list);
  // The bytes plus their framing (an offset each) bound the serialised size.
  const bool fits = count <= launch_max_args && g_variant_get_size(params) <= launch_max_bytes + (count + 3) * 9 + 64;
  Launch launch;
  if (fits) {
    launch.args.reserve(count);
    for (gsize i = 0; i < count; ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      launch.args.push_back(bytes_of(item));
      g_variant_unref(item);
    }
    GVariant* wd = g_variant_get_child_value(params, 1);
    launch.working_dir = bytes_of(wd);
    g_variant_unref(wd);
    const gchar* startup = nullptr;
    g_variant_get_child(params, 2, "&s", &startup);
    launch.activation = startup;
  }
  g_variant_unref(list);
  if (!fits || !launch_in_bounds(launch)) return std::nullopt;
  return launch;
}

}  // namespace qel::fw
