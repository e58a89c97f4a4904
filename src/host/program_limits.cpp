// Control groups and resource limits for confined device programs.
#include "host/program_limits.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace upman::host {

namespace fs = std::filesystem;

namespace {

// Bounds what a program may take in two ways: cgroup folders cap processes and memory, and a shell
// wrapped around its command sets processor-time and file-size limits. LimitsFromSettings supplies
// the numbers, ProgramGroup::Make creates the bounded folders, and LimitedCommand builds a command
// that enters them through ProcsFiles() before the program starts. The group must outlive the
// program, since its destructor kills whatever is still inside. RemoveLeftProgramGroups finds
// leftovers by the name prefix given to Make.
constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";

// Together with the pid this keeps names apart within and between running processes: prefix "p" in
// process 412 gives "p-412-0", then "p-412-1".
std::atomic<unsigned> groupCounter{0};

/// This process's cgroup path in the hierarchy holding controller ("" for cgroup v2).
std::optional<std::string> OwnGroup(const std::string& controller) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first two colons split the line, so a path may hold colons itself:
        // "4:cpu,memory:/a" has the controllers "cpu,memory" and the path "/a".
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::istringstream list(controllers);
        for (std::string name; std::getline(list, name, ',');) {
            if (name == controller) return line.substr(second + 1);
        }
    }
    return std::nullopt;
}

bool WriteValue(const fs::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    // Forces the write now, so that a value the kernel refuses shows in the stream's state; left
    // to the destructor, the error would be lost.
    out.flush();
    return static_cast<bool>(out);
}

// Compares whole words, so "cpu" is not found in "cpuset". A file that cannot be read holds
// nothing.
bool Holds(const fs::path& file, const std::string& word) {
    std::ifstream in(file);
    for (std::string name; in >> name;) {
        if (name == word) return true;
    }
    return false;
}

// A snapshot: a process forked after the read is missing from it, and an unreadable file gives an
// empty list.
std::vector<int> ProcessesIn(const fs::path& folder) {
    std::vector<int> pids;
    std::ifstream in(folder / "cgroup.procs");
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace

ProgramLimits LimitsFromSettings(const formats::DeviceSettings& settings) {
    const auto number = [&settings](const formats::DeviceSetting& setting) {
        long long value = 0;
        try {
            value = settings.Number(setting);
        } catch (const std::runtime_error&) {
        }
        // Zero, a negative number and a setting whose reading threw all end here with the default,
        // which must itself parse as a number.
        return value > 0 ? value : std::stoll(std::string(setting.defaultValue));
    };
    ProgramLimits limits;
    limits.maxProcesses = number(formats::setting::PROGRAMS_MAX_PROCESSES);
    limits.maxMemoryBytes = number(formats::setting::PROGRAMS_MAX_MEMORY_MB) * 1024 * 1024;
    limits.maxCpuSeconds = number(formats::setting::PROGRAMS_MAX_CPU_SECONDS);
    limits.maxFileBytes = number(formats::setting::PROGRAMS_MAX_FILE_MB) * 1024 * 1024;
    return limits;
}

std::unique_ptr<ProgramGroup> ProgramGroup::Make(const ProgramLimits& limits,
                                                 const std::string& prefix, std::string* reason) {
    // Owned from the start, so that each failing return below runs the destructor and removes the
    // folders made so far.
    std::unique_ptr<ProgramGroup> group(new ProgramGroup());
    const std::string name =
        prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(groupCounter++);
    const fs::path root(CGROUP_ROOT);
    std::error_code error;
    // Each bound is written before the group takes a process; a folder that cannot be made
    // or bounded leaves the program without a group.
    const auto make = [&](const fs::path& parent,
                          const std::vector<std::pair<std::string, std::string>>& bounds) {
        const fs::path folder = parent / name;
        // An existing folder gives false without an error. It is refused and not recorded, so the
        // destructor leaves it and its processes alone.
        if (!fs::create_directory(folder, error) || error) {
            *reason = "cannot make the control group " + folder.string() + ": " +
                      (error ? error.message() : std::string("it exists"));
            return false;
        }
        // Recorded before the bounds are written, so that a folder whose bound fails is still
        // removed.
        group->folders_.push_back(folder);
        for (const auto& [file, value] : bounds) {
            if (!WriteValue(folder / file, value)) {
                *reason = "cannot write " + (folder / file).string();
                return false;
            }
        }
        group->procs_.push_back(folder / "cgroup.procs");
        return true;
    };
    const std::string processes = std::to_string(limits.maxProcesses);
    const std::string memory = std::to_string(limits.maxMemoryBytes);
    if (fs::exists(root / "cgroup.controllers", error)) {
        // cgroup v2 alone: a subtree delegated to this process with both controllers enabled.
        const auto own = OwnGroup("");
        const fs::path parent = root / fs::path(own.value_or("/")).relative_path();
        if (!own || !Holds(parent / "cgroup.subtree_control", "pids") ||
            !Holds(parent / "cgroup.subtree_control", "memory")) {
            *reason = "the control group " + parent.string() +
                      " does not hand the pids and memory controllers down";
            return nullptr;
        }
        if (!make(parent, {{"pids.max", processes}, {"memory.max", memory}})) return nullptr;
        return group;
    }
    // cgroup v1: the pids and memory hierarchies, each below this process's own group.
    const auto pids = OwnGroup("pids");
    const auto mem = OwnGroup("memory");
    if (!pids || !mem || !fs::is_directory(root / "pids", error) ||
        !fs::is_directory(root / "memory", error)) {
        *reason = "the host mounts no pids and memory control groups";
        return nullptr;
    }
    // relative_path() drops the leading slash; appending "/a" as it stands would replace the whole
    // path instead of giving "/sys/fs/cgroup/pids/a". If the memory folder fails, the pids folder
    // goes with the group.
    if (!make(root / "pids" / fs::path(*pids).relative_path(), {{"pids.max", processes}}) ||
        !make(root / "memory" / fs::path(*mem).relative_path(),
              {{"memory.limit_in_bytes", memory}})) {
        return nullptr;
    }
    return group;
}

ProgramGroup::~ProgramGroup() {
    // A folder is removed once its last process has gone, which the kernel takes a moment for.
    for (int round = 0; round < 100 && !folders_.empty(); ++round) {
        // The first round does not wait; 99 pauses of 20 ms follow at most, about two seconds,
        // after which remaining folders are left behind.
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Repeated each round to catch processes forked since the last listing.
        KillAll();
        // Folders that are gone leave the list, so later rounds handle only those still busy.
        std::erase_if(folders_, [](const fs::path& folder) {
            return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
        });
    }
}

void ProgramGroup::KillAll() const {
    for (const auto& folder : folders_) {
        for (const int pid : ProcessesIn(folder)) {
            // A pid of 0 would make kill signal this process's own process group.
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    }
}

// Call this before making groups with the same prefix: a new group that no process has entered is
// empty too and would be removed.
void RemoveLeftProgramGroups(const std::string& prefix) {
    std::vector<fs::path> parents;
    const fs::path root(CGROUP_ROOT);
    std::error_code error;
    if (fs::exists(root / "cgroup.controllers", error)) {
        if (const auto own = OwnGroup("")) parents.push_back(root / fs::path(*own).relative_path());
    } else {
        if (const auto own = OwnGroup("pids")) {
            parents.push_back(root / "pids" / fs::path(*own).relative_path());
        }
        if (const auto own = OwnGroup("memory")) {
            parents.push_back(root / "memory" / fs::path(*own).relative_path());
        }
    }
    for (const auto& parent : parents) {
        for (const auto& entry : fs::directory_iterator(parent, error)) {
            // The dash keeps prefix "p" from matching "pq-412-0".
            if (entry.path().filename().string().starts_with(prefix + "-")) {
                ::rmdir(entry.path().c_str());  // only an empty group goes
            }
        }
    }
}

// The words after the script become its parameters: $1 the seconds, $2 the blocks (1 MiB is 2048),
// then the procs files up to "--", then the command. Passed this way, they need no quoting. The
// shell writes its own pid, which exec keeps, so the program stays in the group; a failed write
// exits with 126 before the program runs.
std::vector<std::string> LimitedCommand(const ProgramLimits& limits, const ProgramGroup* group,
                                        std::vector<std::string> command) {
    // "ulimit -f" counts blocks of 512 bytes in a POSIX shell. Both limits are hard ones: a
    // program without the host's capabilities cannot raise them again.
    std::vector<std::string> line{
        "/bin/sh",
        "-c",
        "cpu=$1 blocks=$2; shift 2; "
        "while [ \"$1\" != -- ]; do echo $$ >\"$1\" || exit 126; shift; done; shift; "
        "ulimit -t \"$cpu\" && ulimit -f \"$blocks\" && exec \"$@\"",
        "upman-limits",
        std::to_string(limits.maxCpuSeconds),
        std::to_string(limits.maxFileBytes / 512)};
    if (group != nullptr) {
        for (const auto& procs : group->ProcsFiles()) line.push_back(procs.string());
    }
    // Needed even without a group: the script's loop stops here, and would otherwise take the
    // command's words for files to write its pid into.
    line.emplace_back("--");
    line.insert(line.end(), std::make_move_iterator(command.begin()),
                std::make_move_iterator(command.end()));
    return line;
}

}  // namespace upman::host
