#pragma once
// The single-instance guard on a freedesktop system, through GIO only: the first instance owns the application
// identifier as a well-known name on the D-Bus session bus; a later launch checks that the owner runs as the same
// user, then calls the owner's Launch method with its arguments, working folder and startup id. The bus decides who
// is first atomically, serves only the user's own session and frees the name when its owner dies, so a crashed
// instance never blocks the next start.
#include <chrono>
#include <string>

#include "framework/single_instance.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace qel::fw {

class GtkSingleInstance : public SingleInstance {
 public:
  // How long a later launch waits for the running instance to take its data.
  static constexpr std::chrono::milliseconds hand_over_timeout{5000};

  // bus_address: the bus to use; empty means the user's session bus. The launch's startup id is read from the
  // environment here, before the display connection takes it out.
  explicit GtkSingleInstance(std::string bus_address = {});
  // Leaves the bus, which frees the name.
  ~GtkSingleInstance() override;
  GtkSingleInstance(const GtkSingleInstance&) = delete;
  GtkSingleInstance& operator=(const GtkSingleInstance&) = delete;

 protected:
  // Later launches are taken in the main context that is the thread's default when this runs; a call from another
  // user, or whose data is not a list of byte strings, a byte string and a text, or is larger than the bounds,
  // is refused and reaches nobody.
  Result<Outcome> claim_impl(const std::string& identifier, const Launch& self, OnLaunch on_launch) override;

 private:
  std::string address_;
  std::string startup_id_;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
};

// The object path and interface name under which an identifier's instance takes launches.
std::string launch_object_path(const std::string& identifier);
std::string launch_interface(const std::string& identifier);

}  // namespace qel::fw
