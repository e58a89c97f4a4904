// Host commands the benchmarks run: the work they are timed beside (cp, rm, dd) and the
// simulator's own programs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace upman::bench {

inline std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Starts a program without a shell, its output and errors into outFile, in a session of its
/// own when asked (so that what it starts can be found by its group).
inline pid_t Start(const std::vector<std::string>& arguments,
                   const std::filesystem::path& outFile = "/dev/null", bool ownSession = false) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (ownSession) ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return child;
}

/// Runs a program to its end; throws, with what it wrote, unless it exits with 0.
inline void Run(const std::vector<std::string>& arguments,
                const std::filesystem::path& outFile = "/dev/null") {
    int status = 0;
    ::waitpid(Start(arguments, outFile), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& argument : arguments) command += (command.empty() ? "" : " ") + argument;
        throw std::runtime_error(command + " failed: " + ReadAll(outFile));
    }
}

}  // namespace upman::bench
