// upman-tool's access to the PC on Windows: update.config through the Windows file system of
// src/win32, other files through the C++ library, version resources and application packages
// through the system's libraries. There is no simulated device on Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/config_reader.h"
#include "formats/flash_areas.h"
#include "platform/text.h"
#include "tools/pc_files.h"
#include "win32/version_info.h"
#include "win32/win32_cabinet.h"
#include "win32/win32_com.h"
#include "win32/win32_files.h"
#include "win32/win32_signatures.h"

// The C runtime's switch of a stream to binary.
#include <fcntl.h>
#include <io.h>

namespace upman::tools {

namespace {

/// The drive folder as the root of the Windows file system of src/win32.
class Win32DriveFolderFiles final : public DriveFolderFiles {
  public:
    explicit Win32DriveFolderFiles(const std::filesystem::path& drive)
        : files_(std::filesystem::absolute(drive).u16string()) {}
    platform::FileSystem& Files() override { return files_; }

  private:
    win32::Win32FileSystem files_;
};

}  // namespace

std::unique_ptr<DriveFolderFiles> OpenDriveFolder(const std::filesystem::path& drive) {
    return std::make_unique<Win32DriveFolderFiles>(drive);
}

platform::Signatures& ToolSignatures() {
    static win32::Win32Signatures signatures;
    return signatures;
}

namespace {

std::vector<std::uint8_t> ReadPcFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

platform::DetachedSignature SignWithKeyFiles(std::span<const std::uint8_t> content,
                                             const std::filesystem::path& key,
                                             const std::filesystem::path& certificate,
                                             const std::optional<std::filesystem::path>& chain) {
    const std::vector<std::uint8_t> chainBytes =
        chain ? ReadPcFile(*chain) : std::vector<std::uint8_t>{};
    return win32::SignDetached(content, ReadPcFile(key), ReadPcFile(certificate), chainBytes);
}

void PrepareStandardStreams() {
    // In text mode the C runtime writes "\r\n" for every "\n"; the answers are meant to be the
    // bytes the Linux build prints, which scripts compare and parse alike.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

platform::Com& ToolCom() {
    // The reader's MSXML needs COM on the thread, which the record initialises as on the device.
    static win32::Win32Com com;
    return com;
}

bool LoadConfigFile(const std::filesystem::path& file, platform::DebugOutput& debug,
                    UpdateConfig& config) {
    // The file's folder is the device root of the Windows file system, so that the device's
    // reader loads the file as on Linux.
    const std::filesystem::path path = std::filesystem::absolute(file);
    win32::Win32FileSystem files(path.parent_path().u16string());
    return LoadUpdateConfig(files, debug, config, u"\\" + path.filename().u16string());
}

std::filesystem::path DriveEntry(const std::filesystem::path& drive, std::u16string_view path) {
    // The file system of Windows matches names ignoring case, as the device does.
    std::filesystem::path entry = drive;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(u'\\', start), path.size());
        const std::u16string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (component == u"." || component == u".." ||
            component.find_first_of(u"/:") != std::u16string_view::npos) {
            return {};
        }
        entry /= std::u16string(component);
    }
    std::error_code error;
    return std::filesystem::exists(entry, error) ? entry : std::filesystem::path();
}

platform::DWORD ReadProgramVersionBlock(const std::filesystem::path& file,
                                        std::vector<std::byte>* block) {
    win32::Win32VersionInfo versions;
    const std::u16string path = file.u16string();
    platform::DWORD handle = 0;
    const platform::DWORD size = versions.GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return platform::GetLastError();
    std::vector<std::byte> data(size);
    if (!versions.GetFileVersionInfoW(path, handle, size, data.data())) {
        return platform::GetLastError();
    }
    // The system's buffer has room of its own after the block; the root says how long it is.
    const std::size_t length =
        std::to_integer<std::size_t>(data[0]) | (std::to_integer<std::size_t>(data[1]) << 8);
    data.resize(std::min(length, data.size()));
    *block = std::move(data);
    return 0;
}

std::optional<bool> SimulatedFlashImageMarked(const std::filesystem::path& file) {
    return formats::FlashImageAreaMarked(file);
}

PackageReport ReadPackage(const std::filesystem::path& package) {
    win32::CabinetContents contents = win32::ReadCabinet(package, {});
    return {std::move(contents.failure), std::move(contents.entries)};
}

std::optional<std::vector<std::byte>> ReadPackageEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName) {
    if (fileName.empty()) return std::nullopt;
    win32::CabinetContents contents = win32::ReadCabinet(package, fileName);
    if (!contents.failure.empty()) return std::nullopt;
    return std::move(contents.kept);
}

bool SimulatedDevicesAvailable() {
    return false;
}

std::optional<std::string> SimulatedDeviceFault(const std::filesystem::path& root) {
    return root.string() + " is not a simulated device: only the Linux build runs them";
}

std::uint32_t SimulatedDevicePending(const std::filesystem::path& /*root*/,
                                     const UpdateConfig& /*config*/) {
    return 0;
}

std::vector<std::vector<std::uint8_t>> SimulatedDeviceTrust(const std::filesystem::path& /*root*/) {
    return {};
}

}  // namespace upman::tools
