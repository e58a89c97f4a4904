// Load time and peak memory of the update.config reader against the size of the file: a file
// with 100, 10 000 and 100 000 file operation entries, read through the host file system.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_reader.h"
#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_files.h"
#include "host/kernel_objects.h"

namespace {

std::string MakeConfig(std::int64_t entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>\n  <title>Bench</title>\n"
        "  <FileIO>\n";
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:
                text += "    <CopyFile src=\"\\hdd\\files\\file" + n +
                        ".dat\" dest=\"\\Nand Flash\\data\\file" + n + ".dat\"/>\n";
                break;
            case 1:
                text += "    <DeleteFile name=\"\\Nand Flash\\old\\file" + n + ".dat\"/>\n";
                break;
            case 2:
                text += "    <CopyDir src=\"\\hdd\\dirs\\dir" + n + "\" dest=\"\\Nand Flash\\dir" +
                        n + "\"/>\n";
                break;
            default:
                text += "    <DeleteDir name=\"\\Nand Flash\\old\\dir" + n + "\"/>\n";
                break;
        }
    }
    text += "  </FileIO>\n</update>\n";
    return text;
}

class NoDebugOutput final : public upman::platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view) override {}
};

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// Peak RSS is a high-water mark of the whole process: the sizes run in ascending order, so each
/// figure is the peak of the largest load so far.
void LoadUpdateConfigFile(benchmark::State& state) {
    const std::int64_t entries = state.range(0);
    const auto folder =
        std::filesystem::temp_directory_path() / ("upman-config-bench-" + std::to_string(entries));
    std::filesystem::create_directories(folder);
    const std::string text = MakeConfig(entries);
    std::ofstream(folder / "update.config", std::ios::binary) << text;

    const upman::host::DeviceRoot device(folder);
    upman::host::HandleTable handles;
    upman::host::HostFileSystem files(device, handles);
    NoDebugOutput debug;
    upman::host::HostCom com;
    for (auto _ : state) {
        upman::UpdateConfig config(com);
        if (!upman::LoadUpdateConfig(files, debug, config, u"\\update.config") ||
            config.CopyFile.size() + config.DeleteFile.size() + config.CopyDir.size() +
                    config.DeleteDir.size() !=
                static_cast<std::size_t>(entries)) {
            state.SkipWithError("the file did not load whole");
            break;
        }
        benchmark::DoNotOptimize(config.CopyFile.data());
    }
    std::filesystem::remove_all(folder);

    state.counters["file_KiB"] = static_cast<double>(text.size()) / 1024.0;
    state.counters["peak_RSS_MiB"] = PeakRssMiB();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(LoadUpdateConfigFile)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
