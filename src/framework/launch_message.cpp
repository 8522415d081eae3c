#include "framework/launch_message.hpp"

#include <glib.h>

namespace qel::fw {

GVariant* encode_launch(const Launch& launch) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : launch.args) g_variant_builder_add(&list, "s", a.c_str());
  return g_variant_new("(asss)", &list, launch.working_dir.c_str(), launch.activation.c_str());
}

std::optional<Launch> decode_launch(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(asss)"))) return std::nullopt;
  GVariant* list = g_variant_get_child_value(params, 0);
  const gsize count = g_variant_n_children(list);
  // The texts plus their framing (a terminator and an offset each) bound the serialised size.
  const bool fits = count <= launch_max_args && g_variant_get_size(params) <= launch_max_bytes + (count + 3) * 9 + 64;
  Launch launch;
  if (fits) {
    launch.args.reserve(count);
    for (gsize i = 0; i < count; ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      gsize len = 0;
      const gchar* s = g_variant_get_string(item, &len);
      launch.args.emplace_back(s, len);
      g_variant_unref(item);
    }
    const gchar* wd = nullptr;
    const gchar* startup = nullptr;
    g_variant_get_child(params, 1, "&s", &wd);
    g_variant_get_child(params, 2, "&s", &startup);
    launch.working_dir = wd;
    launch.activation = startup;
  }
  g_variant_unref(list);
  if (!fits || !launch_in_bounds(launch)) return std::nullopt;
  return launch;
}

}  // namespace qel::fw
