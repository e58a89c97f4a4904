// Load time and peak memory of the update.config reader against the size of the file: files of
// 100 and 1 000 file operation entries and the largest file the reader accepts (as many entries
// as fit in xml::MAX_DOCUMENT_BYTES), read through the host file system. The peak memory of
// each file is taken from a process of its own that loads it once (this program started again
// with --load-once), so that no larger load before it and nothing of the benchmark library
// counts.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config_reader.h"
#include "config/xml_document.h"
#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_files.h"
#include "host/kernel_objects.h"

extern char** environ;

namespace {

/// The argument that stands for "as many entries as the largest accepted file holds".
constexpr std::int64_t AT_THE_CAP = -1;

std::string Entry(std::int64_t i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0:
            return "    <CopyFile src=\"\\hdd\\files\\file" + n +
                   ".dat\" dest=\"\\Nand Flash\\data\\file" + n + ".dat\"/>\n";
        case 1:
            return "    <DeleteFile name=\"\\Nand Flash\\old\\file" + n + ".dat\"/>\n";
        case 2:
            return "    <CopyDir src=\"\\hdd\\dirs\\dir" + n + "\" dest=\"\\Nand Flash\\dir" + n +
                   "\"/>\n";
        default:
            return "    <DeleteDir name=\"\\Nand Flash\\old\\dir" + n + "\"/>\n";
    }
}

/// The file and its number of entries; AT_THE_CAP fills it up to the reader's size limit.
std::pair<std::string, std::int64_t> MakeConfig(std::int64_t entries) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>\n  <title>Bench</title>\n"
        "  <FileIO>\n";
    const std::string tail = "  </FileIO>\n</update>\n";
    std::string body;
    std::int64_t count = 0;
    for (;; ++count) {
        if (entries != AT_THE_CAP && count == entries) break;
        std::string next = Entry(count);
        if (entries == AT_THE_CAP && head.size() + body.size() + next.size() + tail.size() >
                                         upman::xml::MAX_DOCUMENT_BYTES) {
            break;
        }
        body += next;
    }
    return {head + body + tail, count};
}

class NoDebugOutput final : public upman::platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view) override {}
};

/// Loads folder/update.config once; the number of entries read, or -1 when it did not load.
std::int64_t LoadOnce(const std::filesystem::path& folder) {
    const upman::host::DeviceRoot device(folder);
    upman::host::HandleTable handles;
    upman::host::HostFileSystem files(device, handles);
    NoDebugOutput debug;
    upman::host::HostCom com;
    upman::UpdateConfig config(com);
    if (!upman::LoadUpdateConfig(files, debug, config, u"\\update.config")) return -1;
    return static_cast<std::int64_t>(config.CopyFile.size() + config.DeleteFile.size() +
                                     config.CopyDir.size() + config.DeleteDir.size());
}

/// Peak resident memory in MiB of this program started again to load folder's file once;
/// negative when it could not run or the file did not load.
double PeakRssOfOwnProcess(const std::filesystem::path& folder) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string path = folder.string();
    char* arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--load-once"),
                         const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments, environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void LoadUpdateConfigFile(benchmark::State& state) {
    const auto [text, entries] = MakeConfig(state.range(0));
    const auto folder =
        std::filesystem::temp_directory_path() / ("upman-config-bench-" + std::to_string(entries));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "update.config", std::ios::binary) << text;

    for (auto _ : state) {
        if (LoadOnce(folder) != entries) {
            state.SkipWithError("the file did not load whole");
            break;
        }
    }
    const double peak = PeakRssOfOwnProcess(folder);
    std::filesystem::remove_all(folder);
    if (peak < 0) state.SkipWithError("the load in a process of its own failed");

    state.counters["entries"] = static_cast<double>(entries);
    state.counters["file_KiB"] = static_cast<double>(text.size()) / 1024.0;
    state.counters["peak_RSS_MiB"] = peak;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(LoadUpdateConfigFile)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(AT_THE_CAP)
    ->ArgName("entries")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--load-once") {
        return LoadOnce(argv[2]) >= 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
