// The signal state a program of the simulator starts its children with.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <initializer_list>

namespace upman::host {

/// posix_spawn attributes for a child that starts with no signal blocked, whatever the threads
/// of the program that starts it have blocked for themselves, and with signals at their default
/// action: every signal, or only the ones named (a signal this program ignores and does not
/// name then stays ignored in the child, as a shell would leave it).
class SpawnAttributes {
  public:
    SpawnAttributes() {
        sigset_t defaults;
        sigfillset(&defaults);
        Init(defaults);
    }
    explicit SpawnAttributes(std::initializer_list<int> defaultSignals) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : defaultSignals) sigaddset(&defaults, signal);
        Init(defaults);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    /// Starts the child in a process group of its own.
    void OwnProcessGroup() {
        posix_spawnattr_setpgroup(&attributes_, 0);
        flags_ |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setflags(&attributes_, flags_);
    }

    [[nodiscard]] const posix_spawnattr_t* Get() const { return &attributes_; }

  private:
    void Init(const sigset_t& defaults) {
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setflags(&attributes_, flags_);
    }

    posix_spawnattr_t attributes_{};
    short flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
};

}  // namespace upman::host
