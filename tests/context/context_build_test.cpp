/*
 * Tests the application context built from the generated build constants: configuration, package
 * info, updater settings, embedded pages, the access table and its decisions, the default window
 * icon, and building on a worker thread. One context per suite is built in `SetUpTestSuite` and
 * shared read-only through a static pointer. Tests that need other inputs copy
 * `generated::constants`, change one part and build their own. `QEL_TEST_MODULE` picks the row of
 * `modules` that the configured names must match.
 */
#include <glib.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "context/context.hpp"
#include "framework/url.hpp"

namespace qel::context {
namespace {

// Listed in the order the access table iterates its allowed commands; the expected permission ids
// and the grant checks are derived from this list.
const char* const granted[] = {"qel_ai",         "qel_ai_add",     "qel_ai_get",      "qel_ai_ready",
                               "qel_delete",     "qel_folder",     "qel_ifc_split",   "qel_list",
                               "qel_pdf_copy",   "qel_pdf_count",  "qel_pdf_export",  "qel_pdf_opened",
                               "qel_pdf_read",   "qel_pdf_recent", "qel_pdf_reopen",  "qel_pdf_reveal",
                               "qel_pdf_save_as", "qel_pdf_write", "qel_read",        "qel_show",
                               "qel_update",     "qel_write"};

// One row per module: its key in the update endpoint, product name, binary name and bundle
// identifier.
struct Module {
  const char* key;
  const char* product;
  const char* binary;
  const char* identifier;
};
// The family's module builds; the configured one is checked against its row.
const Module modules[] = {
    {"sketch", "QEL Sketch", "qel-sketch", "com.velmorworks.qelsketch"},
    {"papers", "QEL Papers", "qel-papers", "com.velmorworks.qelpapers"},
    {"shape", "QEL Shape", "qel-shape", "com.velmorworks.qelshape"},
    {"audit", "QEL Audit", "qel-audit", "com.velmorworks.qelaudit"},
    {"stock", "QEL Stock & Vendor", "qel-stock", "com.velmorworks.qelstock"},
    {"timeline", "QEL Timeline Studio", "qel-timeline", "com.velmorworks.qeltimeline"},
    {"budget", "QEL Budget", "qel-budget", "com.velmorworks.qelbudget"},
};

// Throws when `QEL_TEST_MODULE` matches no key, so an unknown module fails loudly instead of being
// checked against the wrong row.
const Module& this_module() {
  for (const auto& m : modules)
    if (std::string_view(m.key) == QEL_TEST_MODULE) return m;
  throw std::logic_error("unknown module");
}

// The context is built once for the suite and deleted after its last test, so tests in this
// fixture must not change it.
class BuiltContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ctx_ = new fw::GeneratedContext(build_context(embedded_assets())); }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static fw::GeneratedContext* ctx_;
};
fw::GeneratedContext* BuiltContext::ctx_ = nullptr;

TEST_F(BuiltContext, ConfigurationOfTheModule) {
  const auto& m = this_module();
  const auto& c = ctx_->config;
  EXPECT_EQ(c.product_name, m.product);
  EXPECT_EQ(c.main_binary_name, m.binary);
  EXPECT_EQ(c.version, "1.0.1");
  EXPECT_EQ(c.identifier, m.identifier);
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_FALSE(c.security.freeze_prototype || c.security.isolation || c.security.global_api ||
               c.security.asset_protocol);
  EXPECT_EQ(c.frontend_dist, "../dist");
  // These bundle icon paths are expected whichever module row is configured.
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons-sketch/32x32.png", "icons-sketch/128x128.png",
                                                      "icons-sketch/128x128@2x.png", "icons-sketch/icon.ico"}));

  const auto& p = ctx_->package_info;
  EXPECT_EQ(p.name, m.product);
  EXPECT_EQ(p.version.text(), "1.0.1");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors, "Velmor Works");
  EXPECT_EQ(p.description, "QEL \xC2\xB7 Velmor Works");
  EXPECT_EQ(p.package_name, "qel-desktop");
  EXPECT_EQ(site_host(), "velmorworks.com");
}

// The updater must be the only plugin, with keys in the order endpoints, pubkey, windows, and the
// windows value must dump as compact JSON.
TEST_F(BuiltContext, UpdaterSettings) {
  const auto& plugins = ctx_->config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& u = plugins.at("updater");
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(u.at("windows").dump(), R"({"installMode":"passive"})");

  auto s = ctx_->config.updater();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->endpoints.size(), 1u);
  // The endpoint keeps the {{target}}, {{arch}} and {{current_version}} placeholders, and the
  // module key follows the target placeholder.
  EXPECT_EQ(s->endpoints[0], std::string("https://velmorworks.com/api/desktop/update/{{target}}-") +
                                 this_module().key + "/{{arch}}/{{current_version}}");

  // A minisign public-key file: a comment line naming the key id, then the key.
  ASSERT_EQ(s->pubkey.size(), 152u);
  gsize len = 0;
  // The pubkey setting is base64, and its 152 characters decode to the text of the key file
  // checked below.
  guchar* raw = g_base64_decode(s->pubkey.c_str(), &len);
  std::string file(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string key = file.substr(nl + 1);
  // Drops one trailing newline, after which the key must be a single 56-character line.
  if (key.ends_with('\n')) key.pop_back();
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_TRUE(key.starts_with("RW")) << key;  // "Ed" signature algorithm
  EXPECT_EQ(key.size(), 56u);
}

// The full version text, including any pre-release and build parts, must reach the path unchanged:
// "2.0.0-rc.2+build.7" gives a path ending "/windows-<key>/x86_64/2.0.0-rc.2+build.7".
TEST_F(BuiltContext, UpdateUrlCarriesTheSemanticVersionText) {
  auto s = ctx_->config.updater();
  ASSERT_TRUE(s.has_value());
  const std::string module = this_module().key;
  const std::pair<const char*, const char*> cases[] = {{"1.0.1", "1.0.1"},
                                                       {"1.2.0-beta.1", "1.2.0-beta.1"},
                                                       {"2.0.0-rc.2+build.7", "2.0.0-rc.2+build.7"}};
  for (auto [version, text] : cases) {
    auto v = fw::SemVer::parse(version);
    ASSERT_TRUE(v.has_value());
    auto url = fw::fill_update_url(s->endpoints[0], "windows", "x86_64", v->text());
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host_text(), "velmorworks.com");
    EXPECT_EQ(url->pathname(), "/api/desktop/update/windows-" + module + "/x86_64/" + text);
  }
}

// There is only one asset, and every local path (empty, root, nested or with a trailing slash)
// resolves to it. `get` returns an error or an optional, so both layers are checked.
TEST_F(BuiltContext, BuiltInPageForEveryLocalPath) {
  const std::string expected =
      "<!DOCTYPE html>\r\n<meta charset=\"utf-8\">\r\n<title>QEL</title>\r\n"
      "<p>QEL opens https://velmorworks.com</p>\r\n";
  ASSERT_EQ(ctx_->assets.entries().size(), 1u);
  EXPECT_TRUE(ctx_->assets.entries().contains("/index.html"));
  for (const char* path : {"", "/", "/a", "/a/b", "/index.html", "/a/b/"}) {
    auto page = ctx_->assets.get(path);
    ASSERT_TRUE(page.has_value()) << path << ": " << page.error();
    ASSERT_TRUE(page->has_value()) << path;
    EXPECT_EQ((*page)->key, "/index.html");
    EXPECT_EQ(std::string((*page)->bytes.begin(), (*page)->bytes.end()), expected) << path;
    EXPECT_EQ((*page)->mime_type, "text/html");
  }
}

// The app's own manifest holds one allow and one deny permission for each of the 22 commands, with
// underscores turned into hyphens, e.g. "qel_pdf_save_as" becomes "allow-qel-pdf-save-as". None
// carries a scope or platform list.
TEST_F(BuiltContext, OwnManifestAndGrants) {
  const auto& t = ctx_->access_table;
  EXPECT_TRUE(t.has_app_manifest);
  ASSERT_EQ(t.manifests.size(), 14u);
  EXPECT_EQ(t.permission_count(), 399u);
  const auto& own = t.manifests.at("__app-acl__");
  EXPECT_FALSE(own.default_set.has_value());
  ASSERT_EQ(own.permissions.size(), 44u);

  std::vector<std::string> expected;
  for (const char* c : granted) expected.push_back("allow-" + std::string(c + 0));
  for (const char* c : granted) expected.push_back("deny-" + std::string(c + 0));
  for (auto& e : expected) std::replace(e.begin(), e.end(), '_', '-');
  std::vector<std::string> ids;
  for (const auto& [id, perm] : own.permissions) {
    ids.push_back(id);
    EXPECT_EQ(perm.identifier, id);
    EXPECT_FALSE(perm.scope.has_value());
    EXPECT_FALSE(perm.platforms.has_value());
  }
  EXPECT_EQ(ids, expected);
  EXPECT_FALSE(own.permissions.contains("allow-qel-pdf-folder-pics"));

  // These counts add up to 355, and with the own manifest's 44 they give the total of 399 checked
  // above.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"core", 0},        {"core:app", 32},  {"core:event", 8},   {"core:image", 10}, {"core:menu", 44},
      {"core:path", 16},  {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 158},
      {"dialog", 10},     {"opener", 7},     {"updater", 8}};
  for (auto [key, n] : sizes) EXPECT_EQ(t.manifests.at(key).permission_count(), n) << key;
  ASSERT_TRUE(t.manifests.at("core").default_set.has_value());
  EXPECT_EQ(t.manifests.at("core").default_set->permissions.size(), 9u);

  // Each of the 22 commands has two grants, one per allowed page pattern (the host and its www
  // form), limited to the window "main" and with no webview or scope.
  ASSERT_EQ(t.allowed_commands.size(), 22u);
  auto it = t.allowed_commands.begin();
  for (const char* c : granted) {
    ASSERT_EQ(it->first, c);
    const auto& grants = it->second;
    ASSERT_EQ(grants.size(), 2u) << c;
    const char* urls[] = {"https://velmorworks.com/*", "https://www.velmorworks.com/*"};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(std::holds_alternative<fw::UrlPattern>(grants[i].context));
      EXPECT_EQ(std::get<fw::UrlPattern>(grants[i].context).text(), urls[i]);
      ASSERT_EQ(grants[i].windows.size(), 1u);
      EXPECT_EQ(grants[i].windows[0].text(), "main");
      EXPECT_TRUE(grants[i].webviews.empty());
      EXPECT_FALSE(grants[i].scope_id.has_value());
    }
    ++it;
  }
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
}

// A `refusal` result of nullopt means allowed; otherwise it is the ACL message. The cases show
// that the host matches in any case and on the default port 443. Other schemes, ports, subdomains,
// look-alike hosts and local pages are refused, and command and window names must match exactly.
TEST_F(BuiltContext, AccessDecisions) {
  struct Case {
    const char* command;
    const char* url;
    bool local;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"qel_list", "https://velmorworks.com/", false, "main", true},
      {"qel_pdf_read", "https://velmorworks.com/apps/sketch/x?y=1&z#frag", false, "main", true},
      {"qel_write", "https://VELMORWORKS.com/a", false, "main", true},
      {"qel_update", "https://www.velmorworks.com/papers?x", false, "main", true},
      {"qel_ai", "https://velmorworks.com:443/a", false, "main", true},
      {"qel_list", "https://app.velmorworks.com/", false, "main", false},
      {"qel_list", "https://www.app.velmorworks.com/", false, "main", false},
      {"qel_list", "https://evilvelmorworks.com/", false, "main", false},
      {"qel_list", "https://velmorworks.com.evil.test/", false, "main", false},
      {"qel_list", "https://login.microsoftonline.com/", false, "main", false},
      {"qel_list", "http://velmorworks.com/", false, "main", false},
      {"qel_list", "https://velmorworks.com:8443/", false, "main", false},
      {"qel_list", "wss://velmorworks.com/", false, "main", false},
      {"qel_list", "qel://localhost/index.html", true, "main", false},
      {"qel_pdf_folder_pics", "https://velmorworks.com/", false, "main", false},
      {"qel_lits", "https://velmorworks.com/", false, "main", false},
      {"QEL_LIST", "https://velmorworks.com/", false, "main", false},
      {"qel_list ", "https://velmorworks.com/", false, "main", false},
      {"qel_list", "https://velmorworks.com/", false, "Main", false},
      {"qel_list", "https://velmorworks.com/", false, "other", false},
      {"plugin:opener|open_url", "https://velmorworks.com/", false, "main", false},
      {"plugin:dialog|message", "https://velmorworks.com/", false, "main", false},
  };
  for (const auto& c : cases) {
    auto r = fw::refusal(ctx_->access_table, c.command, fw::CallOrigin{c.url, c.local, c.window, c.window});
    if (c.allowed) {
      EXPECT_EQ(r, std::nullopt) << c.command << " from " << c.url << " in " << c.window;
    } else {
      EXPECT_EQ(r, "Command " + std::string(c.command) + " not allowed by ACL")
          << c.command << " from " << c.url << " in " << c.window;
    }
  }
  // Every one of the 22 passes from a granted page.
  for (const char* c : granted)
    EXPECT_EQ(fw::refusal(ctx_->access_table, c, {"https://www.velmorworks.com/x", false, "main", "main"}),
              std::nullopt)
        << c;
}

// The icon is decoded to 32×32 RGBA. Pixel (row 2, column 16) starts at byte (2*32+16)*4 = 320,
// and byte 3 is the first pixel's alpha.
TEST_F(BuiltContext, DefaultWindowIconFromTheCompiledPngs) {
  ASSERT_TRUE(ctx_->default_window_icon.has_value());
  const auto& icon = *ctx_->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32 * 4);
  // The corner lies outside the rounded square: transparent. The centre column's top is the dark green field.
  EXPECT_EQ(icon.rgba[3], 0);
  const std::size_t at = (2 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[at + 0], 0x0B);
  EXPECT_EQ(icon.rgba[at + 1], 0x30);
  EXPECT_EQ(icon.rgba[at + 2], 0x2D);
  EXPECT_EQ(icon.rgba[at + 3], 255);
}

// A requested size of 64 gives a 64-pixel icon, while an empty icon list or bytes that do not
// decode as PNG give no icon instead of an error.
TEST(DefaultWindowIcon, NearestIconIsScaledAndMissingOnesGiveNone) {
  auto big = default_window_icon(64);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->width, 64u);
  EXPECT_EQ(big->rgba.size(), 64u * 64 * 4);
  EXPECT_FALSE(default_window_icon(32, {}).has_value());
  const unsigned char junk[] = {1, 2, 3, 4};
  const generated::NamedBytes bad[] = {{"broken.png", junk}};
  EXPECT_FALSE(default_window_icon(32, bad).has_value());
}

// Removing all icons leaves the rest of the context intact and only drops the default window icon.
TEST(DefaultWindowIcon, ContextWithoutIconsStillBuilds) {
  generated::BuildConstants c = generated::constants;
  c.icons = {};
  auto ctx = build_context(embedded_assets(), c);
  EXPECT_FALSE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.config.identifier, generated::constants.identifier);
}

// Each copy changes one constant: a version with two parts, unparseable plugin JSON, or a remote
// URL without a scheme. Each must make `build_context` throw.
TEST(BuildContext, BrokenConstantsThrow) {
  generated::BuildConstants bad_version = generated::constants;
  bad_version.version = "1.0";
  EXPECT_THROW(build_context({}, bad_version), std::runtime_error);
  generated::BuildConstants bad_plugins = generated::constants;
  bad_plugins.plugins_json = "[1";
  EXPECT_THROW(build_context({}, bad_plugins), std::runtime_error);
  const std::string_view bad_url[] = {"velmorworks.com/*"};
  generated::CapabilityData cap = generated::constants.capabilities[0];
  cap.remote_urls = bad_url;
  generated::BuildConstants bad_acl = generated::constants;
  bad_acl.capabilities = {&cap, 1};
  EXPECT_THROW(build_context({}, bad_acl), std::runtime_error);
}

// `build_context_on_thread` runs the builder on a separate thread and returns the context it made.
TEST(ContextThread, AnswersTheBuiltContext) {
  auto ctx = build_context_on_thread([] { return build_context(embedded_assets()); });
  EXPECT_EQ(ctx.config.identifier, generated::constants.identifier);
}

// The stack size is read inside the builder, so it is the worker thread's; if `pthread_getattr_np`
// fails, `stack` stays 0 and the test fails.
TEST(ContextThread, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = build_context_on_thread([&stack] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return build_context(embedded_assets());
  });
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.config.identifier, generated::constants.identifier);
}

// An exception from the builder ends the process with code 101 and a one-line message that quotes
// the exception text. The threadsafe style runs the death test in a fresh process.
TEST(ContextThreadDeathTest, FailureExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_thread([]() -> fw::GeneratedContext { throw std::runtime_error("bad constant"); }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed while it was being created: bad constant\n$");
}

}  // namespace
}  // namespace qel::context
