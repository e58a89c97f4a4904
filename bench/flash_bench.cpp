// Flashing an OS image against dd writing the same bytes to a file on the same disk, side by
// side in each iteration, and the memory the flash step needs on top of the idle service.
//
// The image and the device live under $TMPDIR (or the system's temporary folder); point TMPDIR
// at the disk to measure. Counters: flash_s and dd_s per iteration, ratio = flash_s / dd_s,
// rss_growth_kib = peak RSS growth over the idle process, chunk_kib = one device chunk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/os_image.h"
#include "commands.h"
#include "formats/image_crc.h"
#include "host/host_flash.h"
#include "host/host_platform.h"
#include "service/drive_signature.h"

namespace {

using upman::host::FlashDevice;
namespace fs = std::filesystem;

constexpr std::size_t IMAGE_SIZE = 256u << 20;
constexpr std::size_t CHUNK = 256 * 512;

long PeakRssKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// Writes the image in pieces so that making it does not raise the process's peak memory.
void WriteImage(const fs::path& file) {
    std::vector<char> piece(CHUNK);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::uint32_t state = 0x12345678;
    for (std::size_t done = 0; done < IMAGE_SIZE; done += piece.size()) {
        for (auto& byte : piece) {
            state = state * 1664525 + 1013904223;
            byte = static_cast<char>(state >> 24);
        }
        if (done == 0) {
            const std::uint32_t crc = upman::formats::ComputeImageCrc(
                std::as_bytes(std::span(piece.data(), piece.size())));
            for (int i = 0; i < 4; ++i) piece[16 + i] = static_cast<char>(crc >> (8 * i));
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

/// A device folder with an OS image on its drive, and dd's target beside it; gone at the end.
struct FlashWorkbench {
    FlashWorkbench() {
        fs::create_directories(root / "hdd");
        fs::create_directories(root / ".device");
        WriteImage(Image());
    }
    ~FlashWorkbench() { fs::remove_all(work); }
    FlashWorkbench(const FlashWorkbench&) = delete;
    FlashWorkbench& operator=(const FlashWorkbench&) = delete;

    [[nodiscard]] fs::path Image() const { return root / "hdd" / "nk.bin"; }

    /// Seconds dd takes to copy the image to a fresh file, flushing it when asked.
    [[nodiscard]] double TimeDd(bool flush) const {
        fs::remove(ddTarget);
        std::vector<std::string> command{"dd", "if=" + Image().string(), "of=" + ddTarget.string(),
                                         "bs=128K", "status=none"};
        if (flush) command.emplace_back("conv=fsync");
        const auto start = std::chrono::steady_clock::now();
        upman::bench::Run(command);
        return Seconds(std::chrono::steady_clock::now() - start);
    }

    /// Seconds the image takes to "DSK1:" from a flash that holds nothing; false in `flashed`
    /// when it failed (or, with a listed digest, did not match).
    [[nodiscard]] double TimeFlash(upman::platform::Platform& platform,
                                   const upman::platform::Sha256Digest* listed,
                                   bool& flashed) const {
        fs::remove_all(root / ".device" / "flash");
        upman::FlashContext context;
        const auto start = std::chrono::steady_clock::now();
        flashed = upman::FlashOsImage(platform, context, u"\\hdd\\nk.bin", listed);
        upman::CloseFlashContext(platform, context);
        return Seconds(std::chrono::steady_clock::now() - start);
    }

    [[nodiscard]] bool AreaHoldsTheImage() const {
        return fs::file_size(FlashDevice::AreaFile(root / ".device", 2)) == IMAGE_SIZE;
    }

    const fs::path work =
        fs::temp_directory_path() / ("upman-flash-bench-" + std::to_string(::getpid()));
    const fs::path root = work / "device";
    const fs::path ddTarget = work / "dd.out";
};

void BM_FlashVersusDd(benchmark::State& state) {
    const FlashWorkbench bench;
    upman::host::HostPlatform device(bench.root, {.echoDebug = false});
    const long idleKib = PeakRssKib();
    double flashTotal = 0;
    double ddTotal = 0;
    double syncedTotal = 0;
    for (auto _ : state) {
        const double ddSeconds = bench.TimeDd(false);
        // The flash flushes the image before its closing mark: dd that flushes too.
        const double syncedSeconds = bench.TimeDd(true);
        bool flashed = false;
        const double flashSeconds = bench.TimeFlash(device.Get(), nullptr, flashed);
        if (!flashed) state.SkipWithError("flashing failed");

        state.SetIterationTime(flashSeconds);
        flashTotal += flashSeconds;
        ddTotal += ddSeconds;
        syncedTotal += syncedSeconds;
    }
    if (!bench.AreaHoldsTheImage()) state.SkipWithError("area 2 does not hold the image");
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["flash_s"] = flashTotal / iterations;
    state.counters["dd_s"] = ddTotal / iterations;
    state.counters["ratio"] = flashTotal / ddTotal;
    state.counters["dd_fsync_s"] = syncedTotal / iterations;
    state.counters["ratio_fsync"] = flashTotal / syncedTotal;
    state.counters["rss_growth_kib"] = static_cast<double>(PeakRssKib() - idleKib);
    state.counters["chunk_kib"] = static_cast<double>(CHUNK / 1024);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

// The OS image of a drive that lists its files: hashed while it streams to flash, and marked
// only when its SHA-256 is the listed one. Beside dd that flushes the same bytes, as the flash
// flushes the image before its mark. Counters: flash_s, dd_fsync_s, ratio = flash_s / dd_fsync_s.
void BM_ListedFlashVersusDd(benchmark::State& state) {
    const FlashWorkbench bench;
    upman::host::HostPlatform device(bench.root, {.echoDebug = false});
    upman::platform::Platform& platform = device.Get();
    // The digest the manifest lists, taken once before the runs as the check before the first
    // step takes it.
    upman::platform::Sha256Digest listed{};
    if (!upman::HashFile(platform.files, platform.signatures, u"\\hdd\\nk.bin", listed)) {
        state.SkipWithError("cannot hash the image");
    }
    const long idleKib = PeakRssKib();
    double flashTotal = 0;
    double syncedTotal = 0;
    for (auto _ : state) {
        const double syncedSeconds = bench.TimeDd(true);
        bool flashed = false;
        const double flashSeconds = bench.TimeFlash(platform, &listed, flashed);
        if (!flashed) state.SkipWithError("flashing failed or the image did not match");

        state.SetIterationTime(flashSeconds);
        flashTotal += flashSeconds;
        syncedTotal += syncedSeconds;
    }
    if (!bench.AreaHoldsTheImage()) state.SkipWithError("area 2 does not hold the image");
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["flash_s"] = flashTotal / iterations;
    state.counters["dd_fsync_s"] = syncedTotal / iterations;
    state.counters["ratio"] = flashTotal / syncedTotal;
    state.counters["rss_growth_kib"] = static_cast<double>(PeakRssKib() - idleKib);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

BENCHMARK(BM_FlashVersusDd)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListedFlashVersusDd)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
