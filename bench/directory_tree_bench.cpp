// Whole-tree copy and delete on the simulated device, side by side with cp -r and rm -rf of the
// same trees in the same run. Each benchmark reports its time, the command's time, their ratio
// and how far the process's peak memory rose above where it stood when the operation began.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "actions/verified_files.h"
#include "commands.h"
#include "formats/update_manifest.h"
#include "host/device_root.h"
#include "host/host_files.h"
#include "host/host_platform.h"
#include "host/kernel_objects.h"
#include "service/directory_tree.h"
#include "service/update_service.h"

namespace {

namespace fs = std::filesystem;
using upman::bench::Run;

constexpr std::size_t FILE_BYTES = 1024;

/// A simulated device in a fresh temporary folder, removed at the end.
class BenchDevice {
  public:
    BenchDevice() : root_(MakeRoot()), device_(root_), files_(device_, handles_) {}
    ~BenchDevice() { fs::remove_all(root_); }
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;

    [[nodiscard]] const fs::path& Root() const { return root_; }
    upman::platform::FileSystem& Files() { return files_; }

  private:
    static fs::path MakeRoot() {
        std::string pattern = (fs::temp_directory_path() / "upman-tree-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    fs::path root_;
    upman::host::DeviceRoot device_;
    upman::host::HandleTable handles_;
    upman::host::HostFileSystem files_;
};

/// files files of FILE_BYTES each, spread evenly over folders folders below at.
void MakeTree(const fs::path& at, long files, long folders) {
    const std::string contents(FILE_BYTES, 'x');
    for (long i = 0; i < files; ++i) {
        const fs::path folder = at / ("Folder" + std::to_string(i % folders));
        if (i < folders) fs::create_directories(folder);
        std::ofstream(folder / ("File" + std::to_string(i) + ".dat"), std::ios::binary) << contents;
    }
}

long CountFiles(const fs::path& at) {
    long count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(at)) {
        if (entry.is_regular_file()) ++count;
    }
    return count;
}

long StatusKb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

/// Starts a new peak: the kernel's high-water mark of resident memory is set to the present.
void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

template <typename Operation>
double Seconds(Operation operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// What one benchmark gathers over its iterations.
/// Both copies' targets, empty again for the next iteration.
void EmptyTargets(const fs::path& ours, const fs::path& theirs) {
    for (const fs::path& target : {ours, theirs}) {
        fs::remove_all(target);
        fs::create_directory(target);
    }
}

struct Comparison {
    double ours = 0;
    double command = 0;
    long peakGrowthKb = 0;

    /// Times operation, watching the peak memory it adds.
    template <typename Operation>
    double TimeOurs(Operation operation) {
        ResetPeakMemory();
        const long before = StatusKb("VmRSS");
        const double seconds = Seconds(operation);
        peakGrowthKb = std::max(peakGrowthKb, StatusKb("VmHWM") - before);
        ours += seconds;
        return seconds;
    }

    void Report(benchmark::State& state) const {
        const auto runs = static_cast<double>(state.iterations());
        state.counters["command_ms"] = command / runs * 1000;
        state.counters["ratio"] = ours / command;
        state.counters["peak_growth_kb"] = static_cast<double>(peakGrowthKb);
    }
};

/// A device holding the source tree of a benchmark (arguments: number of files, number of
/// folders they are spread over), and the folders where our result and the command's go.
struct TreeBench {
    explicit TreeBench(const benchmark::State& state) : files(state.range(0)) {
        MakeTree(source, files, state.range(1));
    }

    const long files;
    BenchDevice device;
    const fs::path source = device.Root() / "Source";
    const fs::path ours = device.Root() / "Ours";
    const fs::path theirs = device.Root() / "Theirs";
};

void BM_CopyDirectoryTree(benchmark::State& state) {
    TreeBench tree(state);
    auto& [files, device, source, ours, theirs] = tree;
    Comparison comparison;
    for (auto _ : state) {
        EmptyTargets(ours, theirs);
        state.SetIterationTime(comparison.TimeOurs(
            [&] { upman::CopyDirectoryTree(device.Files(), u"\\Source", u"\\Ours"); }));
        comparison.command += Seconds([&] {
            Run({"cp", "-r", (source / ".").string(), theirs.string()});
        });
    }
    if (CountFiles(ours) != files) state.SkipWithError("the copy is incomplete");
    comparison.Report(state);
}

// The whole copy as the backup makes it, every file flushed before the copy counts as made;
// cp -r followed by sync -f of the target's file system.
void BM_CopyAndFlushDirectoryTree(benchmark::State& state) {
    TreeBench tree(state);
    auto& [files, device, source, ours, theirs] = tree;
    Comparison comparison;
    for (auto _ : state) {
        EmptyTargets(ours, theirs);
        state.SetIterationTime(comparison.TimeOurs([&] {
            upman::CopyWholeDirectoryTree(device.Files(), u"\\Source", u"\\Ours",
                                          upman::ReadOnlyTargets::Refuse);
            upman::FlushDirectoryTree(device.Files(), u"\\Ours");
        }));
        comparison.command += Seconds([&] {
            Run({"cp", "-r", (source / ".").string(), theirs.string()});
            Run({"sync", "-f", theirs.string()});
        });
    }
    if (CountFiles(ours) != files) state.SkipWithError("the copy is incomplete");
    comparison.Report(state);
}

/// Gives every file below at its name in capitals ("File1.dat" becomes "FILE1.DAT").
void CapitaliseFiles(const fs::path& at) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(at)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const auto& file : files) {
        std::string name = file.filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        fs::rename(file, file.parent_path() / name);
    }
}

// A tree copied over an earlier copy of itself whose names differ in case (as a drive's names
// may): every file is found under its other spelling and overwritten. cp overwrites a copy
// whose names are spelt as the source's.
void BM_CopyOntoOtherCase(benchmark::State& state) {
    TreeBench tree(state);
    auto& [files, device, source, ours, theirs] = tree;
    Run({"cp", "-r", source.string(), ours.string()});
    CapitaliseFiles(ours);
    Comparison comparison;
    Run({"cp", "-r", source.string(), theirs.string()});
    for (auto _ : state) {
        state.SetIterationTime(comparison.TimeOurs(
            [&] { upman::CopyDirectoryTree(device.Files(), u"\\Source", u"\\Ours"); }));
        comparison.command += Seconds([&] {
            Run({"cp", "-r", (source / ".").string(), theirs.string()});
        });
    }
    if (CountFiles(ours) != files) state.SkipWithError("the copy wrote new files");
    comparison.Report(state);
}

void BM_DeleteDirectoryTree(benchmark::State& state) {
    TreeBench tree(state);
    auto& [files, device, source, ours, theirs] = tree;
    Comparison comparison;
    for (auto _ : state) {
        Run({"cp", "-r", source.string(), ours.string()});
        Run({"cp", "-r", source.string(), theirs.string()});
        state.SetIterationTime(
            comparison.TimeOurs([&] { upman::DeleteDirectoryTree(device.Files(), u"\\Ours"); }));
        comparison.command += Seconds([&] { Run({"rm", "-rf", theirs.string()}); });
        if (fs::exists(ours)) state.SkipWithError("the tree was not deleted");
    }
    comparison.Report(state);
}

/// A fresh temporary folder, removed with everything in it when it goes.
struct TemporaryRoot {
    TemporaryRoot() {
        std::string pattern = (fs::temp_directory_path() / "upman-tree-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TemporaryRoot() { fs::remove_all(path); }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    fs::path path;
};

/// A whole simulated device with a drive in "\hdd\" holding the tree "\hdd\Source" (arguments as
/// TreeBench's), and a service that holds the drive's manifest as the check before the first
/// step leaves it, so that the tree's files are checked at use. The manifest lists the files in
/// the order the host's walk finds them, as `find | xargs sha256sum` writes them.
struct ListedTreeBench {
    explicit ListedTreeBench(const benchmark::State& state) : files(state.range(0)) {
        fs::create_directories(root.path / "Nand");
        MakeTree(source, files, state.range(1));
        const std::string contents(FILE_BYTES, 'x');
        auto sha = device.Get().signatures.NewSha256();
        sha->Update({reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()});
        const upman::platform::Sha256Digest digest = sha->Finish();
        std::vector<upman::formats::ManifestEntry> entries;
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            std::u16string path =
                (fs::path("Source") / entry.path().lexically_relative(source)).generic_u16string();
            std::replace(path.begin(), path.end(), u'/', u'\\');
            entries.push_back({digest, std::move(path)});
        }
        // Read back from its bytes, as the check reads the drive's manifest, so that it carries
        // the index by path that the check's manifest carries.
        const auto text = upman::formats::WriteManifest(entries);
        service.driveManifest.emplace();
        if (!text || upman::formats::ParseManifest(
                         {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
                         *service.driveManifest)) {
            throw std::runtime_error("the tree's manifest does not read back");
        }
    }

    const long files;
    TemporaryRoot root;
    const fs::path source = root.path / "hdd" / "Source";
    const fs::path ours = root.path / "Ours";
    const fs::path theirs = root.path / "Theirs";
    upman::host::HostPlatform device{root.path, {.echoDebug = false}};
    upman::UpdateService service{device.Get()};
};

// A CopyDir from a drive that lists its files, as the FileIO step runs it: each file is read
// once, hashed on its way to its target, and put in place only on a match. Beside cp -r of the
// same tree.
void BM_CopyListedDirectoryTree(benchmark::State& state) {
    ListedTreeBench tree(state);
    const fs::path& ours = tree.ours;
    const fs::path& theirs = tree.theirs;
    upman::ListedFileCopier listed(tree.service);
    Comparison comparison;
    for (auto _ : state) {
        EmptyTargets(ours, theirs);
        state.SetIterationTime(comparison.TimeOurs([&] {
            upman::CopyDirectoryTree(tree.device.Get().files, u"\\hdd\\Source", u"\\Ours", &listed);
        }));
        comparison.command += Seconds([&] {
            Run({"cp", "-r", (tree.source / ".").string(), theirs.string()});
        });
    }
    if (CountFiles(ours) != tree.files) state.SkipWithError("the copy is incomplete");
    comparison.Report(state);
}

void TreeShapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"files", "folders"});
    for (const long files : {2000L, 20000L}) {
        benchmark->Args({files, files / 20});
        benchmark->Args({files, 1});
    }
    benchmark->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CopyDirectoryTree)->Apply(TreeShapes);
BENCHMARK(BM_CopyAndFlushDirectoryTree)->Apply(TreeShapes);
BENCHMARK(BM_CopyOntoOtherCase)->Apply(TreeShapes);
BENCHMARK(BM_DeleteDirectoryTree)->Apply(TreeShapes);
BENCHMARK(BM_CopyListedDirectoryTree)->Apply(TreeShapes);

}  // namespace

BENCHMARK_MAIN();
