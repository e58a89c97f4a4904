// Fuzzing the update manifest's reader: any bytes are read without touching memory outside
// them, and whatever it takes for a manifest is written back by the writer and read again as
// the same entries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace upman::formats;
    Manifest manifest;
    if (ParseManifest(std::span(data, size), manifest)) {
        if (!manifest.entries.empty()) __builtin_trap();
        return 0;
    }
    const auto written = WriteManifest(manifest.entries);
    if (!written) __builtin_trap();
    Manifest again;
    if (ParseManifest(
            std::span(reinterpret_cast<const std::uint8_t*>(written->data()), written->size()),
            again) ||
        again.entries != manifest.entries) {
        __builtin_trap();
    }
    for (const ManifestEntry& entry : manifest.entries) {
        if (manifest.Find(entry.path) != &entry) __builtin_trap();
    }
    return 0;
}
