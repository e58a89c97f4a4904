// A program started by an update step, with the two handles the start hands back.
#pragma once

#include <string_view>

#include "platform/processes.h"

namespace upman {

/// Owns the process and thread handles of one CreateProcessW call and closes both on every
/// path, a wait ended by a stop request included.
class StartedProcess {
  public:
    explicit StartedProcess(platform::Processes& processes) : processes_(processes) {}
    ~StartedProcess() { Close(); }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    /// Starts the program; false, with nothing to close, when it could not be started.
    bool Start(std::u16string_view application, const char16_t* commandLine,
               platform::DWORD creationFlags) {
        Close();
        return processes_.CreateProcessW(application, commandLine, creationFlags, &info_) !=
               platform::FALSE;
    }

    [[nodiscard]] platform::HANDLE Process() const { return info_.hProcess; }

    void Close() {
        if (info_.hThread != platform::NULL_HANDLE) processes_.CloseHandle(info_.hThread);
        if (info_.hProcess != platform::NULL_HANDLE) processes_.CloseHandle(info_.hProcess);
        info_ = {};
    }

  private:
    platform::Processes& processes_;
    platform::PROCESS_INFORMATION info_{};
};

}  // namespace upman
