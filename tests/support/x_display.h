// A private X display for tests with visible windows: an Xvfb server on a free display number
// and, unless asked otherwise, an openbox window manager on it. Both are stopped (and reaped)
// when the object goes.
//
//   auto x = XDisplay::start({});
//   env: {"DISPLAY", x->display()}
//
// Failures of the harness throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace halvestra::testing {

class XDisplay {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    bool windowManager = true;
    // Extra arguments for Xvfb (e.g. more screens). The server never resets when its last
    // client leaves (-noreset), so monitors set up by a test stay.
    std::vector<std::string> serverArgs;
  };
  static std::unique_ptr<XDisplay> start(const Options& options);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t serverPid() const { return server_; }
  pid_t windowManagerPid() const { return wm_; }
  // Starts the window manager (again) and waits until it has taken the display.
  void startWindowManager();
  void stopWindowManager();

 private:
  XDisplay() = default;
  std::string display_;
  pid_t server_ = -1;
  pid_t wm_ = -1;
};

}  // namespace halvestra::testing
