// update_probe ENDPOINT PUBKEY install|startup [HOME]: the program's update flow on the headless app with the
// updater service, for the one road that ends the process. It exits 0 only through the updater's hand-over; 3
// when the update failed, 4 on timeout.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "framework/updater/updater.hpp"
#include "support/harness.hpp"
#include "update/flow.hpp"
#include "update/upd.hpp"

int main(int argc, char** argv) {
  using namespace qel;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: update_probe ENDPOINT PUBKEY install|startup [HOME]\n");
    return 2;
  }
  const std::string endpoint = argv[1], pubkey = argv[2], mode = argv[3];
  test::Harness::Options o;
  if (argc == 5) o.home = argv[4];
  o.edit_builder = [](fw::AppBuilder& b) { b.plugin(fw::updater_plugin()); };
  o.edit_context = [&](fw::GeneratedContext& c) {
    auto s = c.config.updater();
    s->endpoints = {endpoint};
    s->pubkey = pubkey;
    c.config.plugins["updater"] = s->to_json();
  };
  test::Harness h(o);
  auto& upd = h.app().state<update::Upd>();
  if (mode == "startup") {
    upd.startup_delay = std::chrono::milliseconds(10);
    h.dialogs().queue_message(true);
    h.app().runtime().spawn(update::startup_update_task(h.app()));
  } else {
    h.call("qel_update", {{"action", "install"}});
  }
  for (int i = 0; i < 6000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto s = upd.snapshot();
    if (s && (s->state == "error" || s->state == "none" || s->state == "offline") && !upd.busy.load()) {
      std::fprintf(stderr, "update_probe: %s %s\n", s->state.c_str(), s->error.c_str());
      return 3;
    }
  }
  std::fprintf(stderr, "update_probe: timed out\n");
  return 4;
}
