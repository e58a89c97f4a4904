// What confinement costs a device program's start: starting a program and waiting for its end,
// confined by the sandbox and unconfined (UPMAN_UNCONFINED=1), for a binary that does nothing
// and for a shell script that does nothing.
//
// The device lives under $TMPDIR (or the system's temporary folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "host/device_root.h"
#include "host/host_processes.h"
#include "host/kernel_objects.h"
#include "host/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace upman;

/// A device folder with a binary and a script that end at once, removed at the end.
class StartDevice {
  public:
    StartDevice() {
        std::string pattern = (fs::temp_directory_path() / "upman-start-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
        fs::create_directories(path_ / "Nand Flash");
        fs::create_directories(path_ / ".device");
        fs::copy_file("/bin/true", path_ / "Nand Flash" / "binary.exe");
        std::ofstream(path_ / "Nand Flash" / "script.exe") << "#!/bin/sh\nexit 0\n";
        fs::permissions(path_ / "Nand Flash" / "script.exe", fs::perms(0755));
    }
    ~StartDevice() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    StartDevice(const StartDevice&) = delete;
    StartDevice& operator=(const StartDevice&) = delete;
    [[nodiscard]] const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

/// range(0): 1 confined, 0 unconfined; range(1): 1 the script, 0 the binary.
void BM_StartAndWait(benchmark::State& state) {
    const bool confined = state.range(0) == 1;
    if (confined) {
        if (const auto why = host::SandboxUnavailable()) {
            state.SkipWithError(why->c_str());
            return;
        }
        ::unsetenv(host::UNCONFINED_VARIABLE);
    } else {
        ::setenv(host::UNCONFINED_VARIABLE, "1", 1);
    }
    const StartDevice folder;
    host::DeviceRoot device(folder.Path());
    host::HandleTable handles;
    host::HostProcesses processes(device, handles);
    const std::u16string program =
        state.range(1) == 1 ? u"\\Nand Flash\\script.exe" : u"\\Nand Flash\\binary.exe";
    for (auto _ : state) {
        platform::PROCESS_INFORMATION info{};
        if (!processes.CreateProcessW(program, nullptr, 0, &info)) {
            state.SkipWithError("the program does not start");
            break;
        }
        processes.WaitForSingleObject(info.hProcess, platform::INFINITE);
        processes.CloseHandle(info.hThread);
        processes.CloseHandle(info.hProcess);
    }
    ::unsetenv(host::UNCONFINED_VARIABLE);
}
BENCHMARK(BM_StartAndWait)
    ->ArgNames({"confined", "script"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
