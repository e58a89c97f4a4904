// The simulated console in a browser: a small HTTP server over one device that serves a page
// showing the screen live, the device's state, its debug log and its earlier frames, with
// controls to insert and remove drives, switch the device on and off and cut its power.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sim/device_command.h"
#include "sim/view_connections.h"

namespace upman::sim {

/// A fresh secret for the page: 128 random bits from the system, as 32 hexadecimal digits.
std::string NewViewToken();

/// The warning `view` prints when it listens beyond this computer (an address that is not a
/// loopback one, such as 0.0.0.0), naming the address and port it really listens on; nothing
/// for a loopback address.
std::optional<std::string> BindWarning(const std::string& bind, int port);

class ViewServer {
  public:
    /// options.boot.root must be a device. The token guards every request.
    ViewServer(const ViewOptions& options, std::string token, const ConnectionLimits& limits = {});
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    /// Binds options.bind:options.port (0: any free port); a UsageError when it cannot.
    void Bind();
    /// The port bound.
    [[nodiscard]] int Port() const;
    /// "http://ADDRESS:PORT/?token=...": what a person opens.
    [[nodiscard]] std::string Address() const;

    /// Serves until Stop; returns once the last request has been answered.
    void Run();
    /// Ends Run (from any thread, also from one that handles a signal).
    void Stop();

    /// Switches the device on by starting `upman-device boot` for it as a child process;
    /// the message says what happened.
    std::string SwitchOn();
    /// Stops the device's supervisor (whoever started it) as Ctrl-C does and waits for it to go.
    std::string SwitchOff();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace upman::sim
