#include "framework/updater/updater.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/updater/fetch.hpp"
#include "framework/updater/minisign.hpp"
#include "framework/updater/process.hpp"

namespace qel::fw {

namespace {

bool is_loopback_host(const Url& url) {
  if (!url.host) return false;
  const std::string& h = *url.host;
  if (h == "[::1]") return true;
  // The parser normalises IPv4 literals, so a dotted quad starting "127." is the whole 127.0.0.0/8.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

Result<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

Result<std::string> required_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(fmt::format("\"{}\" is missing or not a string", key));
  return it->get<std::string>();
}

}  // namespace

Status check_update_address(const Url& url) {
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && is_loopback_host(url)) return {};
  return fail(fmt::format("the update address {} is not https", url.href()));
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, const SemVer& current,
                                                 std::string_view platform_key) {
  auto bad = [](std::string_view why) { return fail(fmt::format("the update answer cannot be read: {}", why)); };
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad("not JSON");
  if (!j.is_object()) return bad("not an object");
  auto version_text = required_text(j, "version");
  if (!version_text) return bad(version_text.error());
  // Release pipelines often tag versions "v1.2.3".
  std::string_view v = *version_text;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto version = SemVer::parse(v);
  if (!version) return bad(version.error());
  auto notes = optional_text(j, "notes");
  if (!notes) return bad(notes.error());
  auto pub_date = optional_text(j, "pub_date");
  if (!pub_date) return bad(pub_date.error());

  const nlohmann::json* target = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return bad("\"platforms\" is not an object");
    auto entry = p->find(platform_key);
    if (entry == p->end() || !entry->is_object())
      return bad(fmt::format("no \"{}\" entry in \"platforms\"", platform_key));
    target = &*entry;
  }
  auto url = required_text(*target, "url");
  if (!url) return bad(url.error());
  auto signature = required_text(*target, "signature");
  if (!signature) return bad(signature.error());
  auto parsed = parse_url(*url);
  if (!parsed) return bad(parsed.error());

  if (version->compare(current) != std::strong_ordering::greater) return std::optional<UpdateOffer>();
  UpdateOffer offer;
  offer.version = version->text();
  if (j.contains("notes") && !j["notes"].is_null()) offer.notes = *notes;
  if (j.contains("pub_date") && !j["pub_date"].is_null()) offer.pub_date = *pub_date;
  offer.url = parsed->href();
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::vector<std::string>> installer_args(std::string_view install_mode) {
  if (install_mode.empty() || install_mode == "passive") return std::vector<std::string>{"--passive"};
  if (install_mode == "quiet") return std::vector<std::string>{"--quiet"};
  if (install_mode == "basicUi") return std::vector<std::string>{};
  return fail(fmt::format("unknown install mode \"{}\"", install_mode));
}

Result<Updater> Updater::create(const UpdaterSettings& settings, const SemVer& current) {
  Updater u;
  if (settings.endpoints.empty()) return fail("no update endpoint is configured");
  for (const auto& e : settings.endpoints) {
    auto url = fill_update_url(e, update_target, update_arch, current.text());
    if (!url) return fail(url.error());
    if (auto s = check_update_address(*url); !s) return fail(s.error());
    u.endpoints_.push_back(std::move(*url));
  }
  if (settings.pubkey.empty()) return fail("no update public key is configured");
  u.pubkey_ = settings.pubkey;
  auto args = installer_args(settings.install_mode);
  if (!args) return fail(args.error());
  u.installer_args_ = std::move(*args);
  u.current_ = current;
  return u;
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  const std::string platform_key = fmt::format("{}-{}", update_target, update_arch);
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : endpoints_) {
    std::string body;
    auto answer = updater_http::get(endpoint.href(), "application/json", nullptr, [&](std::string_view piece) {
      body.append(piece);
      return true;
    });
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    if (answer->status == 204) return std::optional<UpdateOffer>();
    if (answer->status < 200 || answer->status > 299) {
      last_error = fmt::format("the update endpoint answered {}", updater_http::status_text(answer->status));
      continue;
    }
    return read_manifest(body, current_, platform_key);
  }
  return fail(last_error);
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateOffer& offer, const DownloadHandlers& handlers) const {
  auto url = parse_url(offer.url);
  if (!url) return fail(url.error());
  if (auto s = check_update_address(*url); !s) return fail(s.error());
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> announced;
  auto answer = updater_http::get(
      url->href(), "application/octet-stream",
      [&](const updater_http::Answer& a) {
        announced = a.content_length;
        return a.status >= 200 && a.status <= 299;
      },
      [&](std::string_view piece) {
        body.insert(body.end(), piece.begin(), piece.end());
        if (handlers.on_piece) handlers.on_piece(piece.size(), announced);
        return true;
      });
  if (!answer) return fail(fmt::format("the update download failed: {}", answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("`Download request failed with status: {}`", updater_http::status_text(answer->status)));
  if (handlers.on_finish) handlers.on_finish();
  return body;
}

Result<VerifiedUpdate> Updater::verify(const UpdateOffer& offer, std::vector<std::uint8_t> body) const {
  if (auto s = minisign::verify_encoded(pubkey_, offer.signature, body); !s) return fail(s.error());
  return VerifiedUpdate(std::move(body));
}

Status Updater::install(App& app, const VerifiedUpdate& update) const {
  auto program = stage_installer(update.body());
  if (!program) return fail(program.error());
  app.cleanup_before_exit();
  auto pid = spawn_detached(*program, installer_args_);
  if (!pid) {
    std::error_code ec;
    std::filesystem::remove_all(program->parent_path(), ec);
    return fail(fmt::format("the installer could not be started: {}", pid.error()));
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

Plugin updater_plugin() {
  return {"updater", [](App& app) -> Status {
            auto settings = app.config().updater();
            if (!settings) return fail(settings.error());
            if (auto args = installer_args(settings->install_mode); !args) return fail(args.error());
            return {};
          }};
}

}  // namespace qel::fw
