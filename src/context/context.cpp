/*
 * Turns the generated build constants into the framework's application context. Assets are copied
 * into a table keyed by name. The access table is built from the app manifest, the fixed framework
 * manifests and each capability. build_context then fills in the configuration, icon and package
 * info before adding that table, and throws through broken on any constant that fails to parse.
 * build_context_on_thread runs a builder on its own 8 MiB-stack thread, catches anything it
 * throws, and turns a failure into one stderr line and exit status 101.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace qel::context {
namespace {

// The framework's and its plugins' manifests: their permissions are the framework's own and no capability of
// this build grants any of them, so only their size is carried.
struct ForeignManifest {
  std::string_view key;
  std::size_t permissions;
};
// The counts are stored only as counted_permissions; no permission names are made for these
// manifests.
constexpr ForeignManifest foreign_manifests[] = {
    {"core", 0},          {"core:app", 32},     {"core:event", 8},     {"core:image", 10}, {"core:menu", 44},
    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},    {"core:webview", 36},
    {"core:window", 158}, {"dialog", 10},       {"opener", 7},        {"updater", 8},
};

// This platform reports no large-icon metric of its own; 32 is the classic desktop size.
constexpr int large_icon_metric = 32;

std::vector<std::string> strings(std::span<const std::string_view> v) { return {v.begin(), v.end()}; }

[[noreturn]] void broken(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

fw::EmbeddedAssetTable embedded_assets(const generated::BuildConstants& c) {
  std::map<std::string, std::vector<std::uint8_t>> entries;
  // emplace keeps the first asset when two share a name; later ones are dropped.
  for (const auto& a : c.assets) entries.emplace(std::string(a.name), std::vector<std::uint8_t>(a.bytes.begin(), a.bytes.end()));
  return fw::EmbeddedAssetTable(std::move(entries));
}

Result<fw::AccessTable> build_access_table(const generated::BuildConstants& c) {
  fw::AccessTable table;
  table.has_app_manifest = true;
  table.manifests.emplace(std::string(fw::app_manifest_key), fw::app_manifest(strings(c.app_commands)));
  for (const auto& m : foreign_manifests) {
    fw::AccessManifest manifest;
    manifest.counted_permissions = m.permissions;
    // Only "core" gets a default set: one "<key>:default" entry for each "core:" key, so nine
    // entries such as "core:app:default", while "dialog", "opener" and "updater" get none.
    if (m.key == "core") {
      fw::AccessPermissionSet defaults{"default", {}};
      for (const auto& other : foreign_manifests)
        if (other.key.starts_with("core:")) defaults.permissions.push_back(std::string(other.key) + ":default");
      manifest.default_set = std::move(defaults);
    }
    table.manifests.emplace(std::string(m.key), std::move(manifest));
  }
  for (const auto& cap : c.capabilities) {
    fw::Capability capability{std::string(cap.identifier), cap.local, strings(cap.windows), strings(cap.webviews),
                              strings(cap.remote_urls), strings(cap.permissions)};
    // Each capability is resolved against the table built so far; the first failure is returned
    // and no table is handed back.
    if (auto r = fw::resolve_capability(table, capability); !r) return fail(r.error());
  }
  return table;
}

fw::GeneratedContext build_context(fw::EmbeddedAssetTable assets, const generated::BuildConstants& c) {
  fw::AppConfig config;
  config.product_name = std::string(c.product_name);
  config.main_binary_name = std::string(c.main_binary_name);
  config.version = std::string(c.version);
  config.identifier = std::string(c.identifier);
  if (c.csp) config.security.content_security_policy = std::string(*c.csp);
  for (const auto& [k, v] : c.headers) config.security.headers.emplace(std::string(k), std::string(v));
  config.security.freeze_prototype = c.freeze_prototype;
  config.security.isolation = c.isolation;
  config.security.global_api = c.global_api;
  config.security.asset_protocol = c.asset_protocol;
  config.frontend_dist = std::string(c.frontend_dist);
  config.bundle_icons = strings(c.bundle_icons);
  // With exceptions off, bad JSON yields a discarded value rather than a throw, and is_object
  // rejects that just as it rejects arrays or scalars.
  config.plugins = nlohmann::ordered_json::parse(c.plugins_json, nullptr, false);
  if (!config.plugins.is_object()) broken("the plugin settings are not a JSON object");
  // The updater settings are only checked here; their value is not kept.
  if (auto u = config.updater(); !u) broken(u.error());

  // A missing or unreadable icon leaves this empty and does not stop the build.
  std::optional<fw::WindowIcon> icon = default_window_icon(fw::icon_size(large_icon_metric), c.icons);

  auto version = fw::SemVer::parse(c.version);
  if (!version) broken(version.error());
  fw::AppPackageInfo package{std::string(c.product_name), std::move(*version), std::string(c.authors),
                             std::string(c.description), std::string(c.package_name)};

  auto table = build_access_table(c);
  if (!table) broken(table.error());

  return fw::GeneratedContext{std::move(config), std::move(assets), std::move(icon), std::move(package),
                              std::move(*table)};
}

namespace {

struct ThreadJob {
  std::function<fw::GeneratedContext()> builder;
  std::optional<fw::GeneratedContext> result;
  std::string failure;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    // Every exception is caught here, so none leaves the thread function.
    job->result = job->builder();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  // Covers an exception whose message is empty, so the failure text is never blank.
  if (!job->result && job->failure.empty()) job->failure = "no context";
  return nullptr;
}

}  // namespace

fw::GeneratedContext build_context_on_thread(std::function<fw::GeneratedContext()> builder) {
  // job lives on this stack; the join below keeps it in scope for as long as the thread uses it.
  ThreadJob job{std::move(builder), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  // When setting the stack size fails, no thread is created and that error code is the one
  // reported below.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::fflush(stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::string line = fmt::format("the generated application context failed while it was being created: {}", job.failure);
    // Line breaks in the failure text become spaces so the report stays a single stderr line.
    for (char& ch : line)
      if (ch == '\n' || ch == '\r') ch = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace qel::context
