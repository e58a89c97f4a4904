// The power-cut switch: a shared count of changes in "<root>/.device/power-count", a record of
// the cut in "<root>/.device/power-cut" for the supervisor, the journal of unflushed files in
// "<root>/.device/unflushed", and SIGKILL for every device process.
#include "host/power_cut.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "host/owned_fd.h"
#include "host/process_registry.h"
#include "host/sandbox.h"

namespace upman::host {

namespace fs = std::filesystem;

namespace {

fs::path CountFile(const fs::path& stateDir) {
    return stateDir / "power-count";
}
fs::path CutRecord(const fs::path& stateDir) {
    return stateDir / "power-cut";
}
fs::path ServiceRecord(const fs::path& stateDir) {
    return stateDir / "service.pid";
}
fs::path JournalFile(const fs::path& stateDir) {
    return stateDir / "unflushed";
}

using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

/// The files the journal holds as written and not flushed since, with the size each had when
/// it was first written after its last flush. Lines: "w DEV INO SIZE" (written), "f DEV INO"
/// (flushed) and "s DEV OFFSET" (the whole file system DEV flushed: every file whose "w" line
/// begins before OFFSET in the journal).
std::map<FileKey, std::uint64_t> ReadJournal(const fs::path& stateDir) {
    struct Written {
        std::uint64_t size;
        std::uint64_t offset;  // where its "w" line begins
    };
    std::map<FileKey, Written> unflushed;
    std::ifstream in(JournalFile(stateDir));
    std::string line;
    std::uint64_t offset = 0;
    for (; std::getline(in, line); offset += line.size() + 1) {
        std::istringstream fields(line);
        char kind = 0;
        FileKey key;
        fields >> kind >> key.first >> key.second;
        if (!fields) continue;
        std::uint64_t size = 0;
        if (kind == 'w' && fields >> size) {
            unflushed.emplace(key, Written{size, offset});
        } else if (kind == 'f') {
            unflushed.erase(key);
        } else if (kind == 's') {
            // key.second is the journal's length when the flush began.
            std::erase_if(unflushed, [&](const auto& file) {
                return file.first.first == key.first && file.second.offset < key.second;
            });
        }
    }
    std::map<FileKey, std::uint64_t> sizes;
    for (const auto& [key, written] : unflushed) sizes.emplace(key, written.size);
    return sizes;
}

/// A number from the seed and a file's path below the root that does not depend on the order
/// the files are found in, so that a seed repeats a cut exactly.
std::uint64_t PathDraw(std::uint64_t seed, const std::string& relative) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : relative) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    std::uint64_t mixed = hash ^ (seed + 0x9E3779B97F4A7C15ULL);  // splitmix64's finaliser
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    return mixed ^ (mixed >> 31);
}

/// What a file whose data reached the disk up to kept bytes, and which holds size now, is left
/// with: all that was flushed, all of it, or a length in between, each about as often, so that
/// the empty new file and the whole one are both tried.
std::uint64_t KeptLength(std::uint64_t draw, std::uint64_t kept, std::uint64_t size) {
    switch (draw % 4) {
        case 0:
            return kept;
        case 1:
            return size;
        default:
            return kept + (draw / 4) % (size - kept + 1);
    }
}

/// Cuts every journalled file found below the device root back to what a power loss may have
/// left of it. Files are found by device and inode, so a file renamed since it was written (a
/// backup stage made the backup, an installer's stage moved into the application) is found
/// under its name of now.
void LoseUnflushedData(const fs::path& stateDir, std::uint64_t seed) {
    const auto unflushed = ReadJournal(stateDir);
    if (unflushed.empty()) return;
    const fs::path root = stateDir.parent_path();
    std::set<FileKey> done;
    std::error_code error;
    for (fs::recursive_directory_iterator
             walk(root, fs::directory_options::skip_permission_denied, error),
         end;
         !error && walk != end; walk.increment(error)) {
        struct stat info {};
        if (::lstat(walk->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const FileKey key{info.st_dev, info.st_ino};
        const auto found = unflushed.find(key);
        if (found == unflushed.end() || !done.insert(key).second) continue;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size <= found->second) continue;
        const std::string relative = walk->path().lexically_relative(root).string();
        const std::uint64_t length = KeptLength(PathDraw(seed, relative), found->second, size);
        if (length == size) continue;
        if (::truncate(walk->path().c_str(), static_cast<off_t>(length)) == 0) {
            std::cerr << "power cut: " << relative << " lost its unflushed data: " << length
                      << " of " << size << " bytes kept\n";
        }
    }
}

/// A device process held by a pidfd: a signal sent through it reaches that process or none,
/// even once its pid has been reaped and given to another.
struct HeldProcess {
    int pid = 0;
    unsigned long long startTime = 0;
    OwnedFd fd;

    bool Signal(int signal) const {
        return ::syscall(SYS_pidfd_send_signal, fd.Get(), signal, nullptr, 0) == 0;
    }
};

/// Holds pid when it is still the process that started at startTime.
std::optional<HeldProcess> HoldProcess(int pid, unsigned long long startTime) {
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return std::nullopt;
    // The pid may have been given to another process before it was opened.
    const auto status = ReadHostProcessStatus(pid);
    if (!status || status->startTime != startTime) return std::nullopt;
    return HeldProcess{pid, startTime, std::move(fd)};
}

/// The processes of /proc with their parents: parent's pid to (pid, start time).
std::multimap<int, std::pair<int, unsigned long long>> HostChildren() {
    std::multimap<int, std::pair<int, unsigned long long>> children;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        int pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc{} || parsed.ptr != name.data() + name.size()) continue;
        if (const auto status = ReadHostProcessStatus(pid)) {
            children.emplace(status->parent, std::pair(pid, status->startTime));
        }
    }
    return children;
}

/// Stops the given device processes and every process below them (the programs inside their
/// sandboxes), this one excepted, and waits until none of them can write any more. Returns
/// what it stopped.
std::vector<HeldProcess> StopProcesses(std::vector<HeldProcess> devices, int self) {
    const auto children = HostChildren();
    std::vector<HeldProcess> stopped;
    std::set<int> seen;
    while (!devices.empty()) {
        HeldProcess process = std::move(devices.back());
        devices.pop_back();
        if (process.pid == self || !seen.insert(process.pid).second) continue;
        for (auto [child, last] = children.equal_range(process.pid); child != last; ++child) {
            if (auto held = HoldProcess(child->second.first, child->second.second)) {
                devices.push_back(std::move(*held));
            }
        }
        if (process.Signal(SIGSTOP)) stopped.push_back(std::move(process));
    }
    // A write under way ends before its process stops; a process that cannot stop within
    // two seconds (held in an uninterruptible wait) is left to its SIGKILL.
    for (int round = 0; round < 200; ++round) {
        bool all = true;
        for (const HeldProcess& process : stopped) {
            const auto status = ReadHostProcessStatus(process.pid);
            if (status && status->startTime == process.startTime && status->running &&
                !status->stopped) {
                all = false;
            }
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stopped;
}

/// Whether pid is this process's parent, its parent's parent, and so on.
bool IsAncestorOfThisProcess(int pid) {
    int at = ::getppid();
    for (int depth = 0; at > 1 && depth < 64; ++depth) {
        if (at == pid) return true;
        const auto status = ReadHostProcessStatus(at);
        if (!status) break;
        at = status->parent;
    }
    return false;
}

/// The running service of the device, held, when its record names one.
std::optional<HeldProcess> ServiceProcess(const fs::path& stateDir) {
    int servicePid = 0;
    unsigned long long serviceStart = 0;
    if (!(std::ifstream(ServiceRecord(stateDir)) >> servicePid >> serviceStart) ||
        servicePid <= 0) {
        return std::nullopt;
    }
    // The record may be stale: only the process that wrote it counts.
    return HoldProcess(servicePid, serviceStart);
}

/// Writes a small file whole under a new name and renames it into place.
void WriteWhole(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    fs::rename(temporary, file, ignored);
}

[[noreturn]] void StopThisProcess() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

/// Cuts the power: records the cut, disarms the switch for the next boot, in the lose-unflushed
/// mode (a seed given) takes away what was not flushed, and kills every device process, this
/// one last.
/// Whether process 1 in this process's sight is the sandbox program, as in a sandbox's own
/// process namespace.
bool SandboxIsFirstProcess() {
    const int fd = ::open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[32] = {};
    const ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    return got > 0 && std::string_view(name, static_cast<std::size_t>(got)) == "bwrap\n";
}

/// Whether this process runs confined, in a process namespace of its own.
bool Confined() {
    const char* value = std::getenv(CONFINED_VARIABLE);
    return value != nullptr && std::string_view(value) == "1";
}

void CutTheDevice(const fs::path& stateDir, std::uint64_t count,
                  std::optional<std::uint64_t> loseUnflushedSeed);

[[noreturn]] void CutPower(const fs::path& stateDir, std::uint64_t count,
                           std::optional<std::uint64_t> loseUnflushedSeed) {
    if (Confined()) {
        // The state folder is read-only here and no process of the host is in reach: the
        // program ends every process of its sandbox, itself last, and the count it reached,
        // which the shared file keeps, tells the program that started it to cut the rest.
        // Every process in reach is one of the sandbox's only where the sandbox program is the
        // first process in sight; a mere variable must not make a host process signal all.
        if (SandboxIsFirstProcess()) ::kill(-1, SIGKILL);
        StopThisProcess();
    }
    CutTheDevice(stateDir, count, loseUnflushedSeed);
    StopThisProcess();
}

/// The cut but for this process: the record, the switch disarmed, the unflushed data lost in
/// that mode, and every other process of the device killed.
void CutTheDevice(const fs::path& stateDir, std::uint64_t count,
                  std::optional<std::uint64_t> loseUnflushedSeed) {
    WriteWhole(CutRecord(stateDir), std::to_string(count) + "\n");
    try {
        auto settings = formats::DeviceSettings::Load(stateDir / layout::SETTINGS_FILE);
        settings.Set(std::string(formats::setting::POWER_CUT_AFTER_WRITES.key), "0");
        settings.Save(stateDir / layout::SETTINGS_FILE);
    } catch (const std::exception& error) {
        std::cerr << "power cut: cannot disarm the switch: " << error.what() << "\n";
    }
    ::unlink(CountFile(stateDir).c_str());

    // Every process is signalled through a pidfd taken while its pid was known to be the
    // device's: a pid reaped meanwhile may already belong to a process of the host.
    const int self = ::getpid();
    const auto registered = [&] {
        std::vector<HeldProcess> held;
        if (const auto running = ProcessRegistry(stateDir / "proc").Running()) {
            for (const RegisteredProcess& process : *running) {
                if (auto one = HoldProcess(process.pid, process.startTime)) {
                    held.push_back(std::move(*one));
                }
            }
        }
        return held;
    };
    std::optional<HeldProcess> service = ServiceProcess(stateDir);
    if (loseUnflushedSeed) {
        // No other program may write while the files are cut back: its write would land
        // behind the cut. Once they are cut, the stopped programs go, those this process
        // does not run inside first.
        std::vector<HeldProcess> devices = registered();
        if (auto again = ServiceProcess(stateDir)) devices.push_back(std::move(*again));
        const std::vector<HeldProcess> stopped = StopProcesses(std::move(devices), self);
        LoseUnflushedData(stateDir, *loseUnflushedSeed);
        for (const HeldProcess& process : stopped) {
            if (!IsAncestorOfThisProcess(process.pid)) process.Signal(SIGKILL);
        }
    }
    // The service goes first: a confined program dies with its sandbox process, so once that is
    // killed below, nothing after it in this routine runs.
    if (service && service->pid != self) service->Signal(SIGKILL);
    for (const HeldProcess& process : registered()) {
        if (process.pid != self) process.Signal(SIGKILL);
    }
}

std::uint64_t ReadLimit(const formats::DeviceSettings& settings) {
    try {
        const long long limit = settings.GetNumber(formats::setting::POWER_CUT_AFTER_WRITES.key, 0);
        return limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
    } catch (const std::exception& error) {
        std::cerr << "power cut: " << error.what() << "; the switch stays off\n";
        return 0;
    }
}

}  // namespace

PowerSwitch::PowerSwitch(const fs::path& stateDir)
    : PowerSwitch(stateDir, [&] {
          try {
              return formats::DeviceSettings::Load(stateDir / layout::SETTINGS_FILE);
          } catch (const std::exception& error) {
              std::cerr << "power cut: " << error.what() << "; the switch stays off\n";
              return formats::DeviceSettings{};
          }
      }()) {}

PowerSwitch::PowerSwitch(const fs::path& stateDir, const formats::DeviceSettings& settings)
    : stateDir_(stateDir), limit_(ReadLimit(settings)) {
    if (limit_ == 0) return;
    try {
        if (settings.CutLosesUnflushed()) {
            seed_ = static_cast<std::uint64_t>(settings.Number(formats::setting::POWER_CUT_SEED));
            journal_ = ::open(JournalFile(stateDir_).c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (journal_ < 0) {
                std::cerr << "power cut: cannot open " << JournalFile(stateDir_)
                          << "; a cut keeps what was not flushed\n";
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "power cut: " << error.what() << "; a cut keeps what was not flushed\n";
    }
    const int fd = ::open(CountFile(stateDir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 ||
        (info.st_size < static_cast<off_t>(sizeof(std::uint64_t)) &&
         ::ftruncate(fd, sizeof(std::uint64_t)) != 0)) {
        std::cerr << "power cut: cannot open " << CountFile(stateDir_)
                  << "; the switch stays off\n";
        if (fd >= 0) ::close(fd);
        return;
    }
    void* mapped =
        ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        std::cerr << "power cut: cannot map " << CountFile(stateDir_) << "; the switch stays off\n";
        return;
    }
    counter_ = static_cast<std::uint64_t*>(mapped);
}

PowerSwitch::~PowerSwitch() {
    if (counter_ != nullptr) ::munmap(counter_, sizeof(std::uint64_t));
    if (journal_ >= 0) ::close(journal_);
}

namespace {

/// Adds one line to the journal. A line is one write to a file open for appending, so the lines
/// of programs that write at once never mix.
void AppendLine(int journal, const std::string& line) {
    ssize_t done = 0;
    do {
        done = ::write(journal, line.data(), line.size());
    } while (done < 0 && errno == EINTR);
}

}  // namespace

void PowerSwitch::NoteWritten(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const FileKey key{info.st_dev, info.st_ino};
    std::lock_guard lock(notedMutex_);
    if (!noted_.insert(key).second) return;
    AppendLine(journal_, "w " + std::to_string(key.first) + " " + std::to_string(key.second) + " " +
                             std::to_string(info.st_size) + "\n");
}

std::uint64_t PowerSwitch::JournalLength() const {
    struct stat info {};
    return ::fstat(journal_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void PowerSwitch::NoteVolumeFlushed(int fd, std::uint64_t journalLength) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    std::lock_guard lock(notedMutex_);
    // This program's files on that file system are journalled again at their next write.
    std::erase_if(noted_, [&](const FileKey& key) { return key.first == info.st_dev; });
    AppendLine(journal_,
               "s " + std::to_string(info.st_dev) + " " + std::to_string(journalLength) + "\n");
}

void PowerSwitch::NoteFlushed(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const FileKey key{info.st_dev, info.st_ino};
    std::lock_guard lock(notedMutex_);
    noted_.erase(key);
    AppendLine(journal_,
               "f " + std::to_string(key.first) + " " + std::to_string(key.second) + "\n");
}

void PowerSwitch::Count() {
    static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
                  "the count is shared between processes");
    const std::uint64_t count = std::atomic_ref<std::uint64_t>(*counter_).fetch_add(1) + 1;
    if (count < limit_) return;
    if (count == limit_) {
        CutPower(stateDir_, count, journal_ >= 0 ? std::optional(seed_) : std::nullopt);
    }
    // Another program cut the power a moment ago: no change after the cut may happen. An
    // unconfined one records the cut first thing; a confined one leaves the rest of the cut to
    // the programs outside its sandbox.
    if (!Confined()) {
        for (int wait = 0; wait < 20; ++wait) {
            if (fs::exists(CutRecord(stateDir_))) StopThisProcess();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CutPower(stateDir_, limit_, journal_ >= 0 ? std::optional(seed_) : std::nullopt);
    }
    StopThisProcess();
}

void FinishConfinedCut(const fs::path& stateDir) {
    if (Confined()) return;
    const int fd =
        ::open(CountFile(stateDir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::uint64_t count = 0;
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      ::pread(fd, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count);
    ::close(fd);
    if (!read || count == 0) return;
    std::error_code error;
    if (fs::exists(CutRecord(stateDir), error)) return;
    formats::DeviceSettings settings;
    try {
        settings = formats::DeviceSettings::Load(stateDir / layout::SETTINGS_FILE);
    } catch (const std::exception&) {
        return;
    }
    const std::uint64_t limit = ReadLimit(settings);
    if (limit == 0 || count < limit) return;
    std::optional<std::uint64_t> seed;
    try {
        if (settings.CutLosesUnflushed()) {
            seed = static_cast<std::uint64_t>(settings.Number(formats::setting::POWER_CUT_SEED));
        }
    } catch (const std::exception&) {
    }
    // The service goes with its device; a program that only started the cut one (a test in
    // the service's place) stays.
    CutTheDevice(stateDir, limit, seed);
    if (const auto service = ServiceProcess(stateDir); service && service->pid == ::getpid()) {
        StopThisProcess();
    }
}

void ResetPowerCount(const fs::path& stateDir) {
    ::unlink(CountFile(stateDir).c_str());
    ::unlink(JournalFile(stateDir).c_str());
}

void ForgetUnflushedFiles(const fs::path& stateDir) {
    ::unlink(JournalFile(stateDir).c_str());
}

std::optional<std::uint64_t> TakePowerCut(const fs::path& stateDir) {
    std::uint64_t count = 0;
    if (!(std::ifstream(CutRecord(stateDir)) >> count)) return std::nullopt;
    std::error_code ignored;
    fs::remove(CutRecord(stateDir), ignored);
    return count;
}

void NoteServiceProcess(const fs::path& stateDir) {
    const auto status = ReadHostProcessStatus(::getpid());
    WriteWhole(ServiceRecord(stateDir), std::to_string(::getpid()) + " " +
                                            std::to_string(status ? status->startTime : 0) + "\n");
}

}  // namespace upman::host
