// upman-tool's access to the PC on Linux: files are read through the simulated device's file
// system, so that its rules and limits apply as on a device.
#include <fstream>
#include <iterator>

#include "config/config_reader.h"
#include "core/drive_monitor.h"
#include "formats/device_layout.h"
#include "formats/flash_areas.h"
#include "formats/version_resource.h"
#include "host/cabinet.h"
#include "host/device_root.h"
#include "host/host_com.h"
#include "host/host_files.h"
#include "host/host_platform.h"
#include "host/kernel_objects.h"
#include "host/openssl_signatures.h"
#include "platform/text.h"
#include "service/drive_signature.h"
#include "tools/pc_files.h"

namespace upman::tools {

namespace {

/// A file of the PC, read at offsets.
class PcFileSource final : public formats::ByteSource {
  public:
    // Keeps a reference to the caller's stream, which must outlive this object. The size is taken
    // as given and not measured again.
    PcFileSource(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, std::span<std::byte> out, platform::DWORD* error) override {
        // A read past the end leaves the stream in a failed state, in which every later read would
        // fail too. Clearing it first makes each call independent of the one before.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // A short read is a failure as well: asking for 16 bytes where 10 remain returns false.
        // The error is written only in this case.
        if (!in_) {
            *error = platform::ERROR_READ_FAULT;
            return false;
        }
        return true;
    }

  private:
    std::ifstream& in_;
    std::uint64_t size_;
};

/// The drive folder as a device of its own.
class HostDriveFolderFiles final : public DriveFolderFiles {
  public:
    explicit HostDriveFolderFiles(const std::filesystem::path& drive)
        : root_(drive), files_(root_, handles_) {}
    platform::FileSystem& Files() override { return files_; }

  private:
    // The order of these members matters: files_ is built from root_ and handles_, so it has to be
    // declared after them, and it is then destroyed before them.
    host::DeviceRoot root_;
    host::HandleTable handles_;
    host::HostFileSystem files_;
};

// Reads the file to its end as raw bytes. A file that cannot be opened gives an empty vector, just
// as an empty file does.
std::vector<std::uint8_t> ReadPcFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Nothing to switch: on Linux the streams write "\n" unchanged.
void PrepareStandardStreams() {}

std::unique_ptr<DriveFolderFiles> OpenDriveFolder(const std::filesystem::path& drive) {
    // The caller owns the result, and the reference that Files() returns is valid only while that
    // object lives.
    return std::make_unique<HostDriveFolderFiles>(drive);
}

platform::Signatures& ToolSignatures() {
    // Made on the first call and shared by all later ones, so the returned reference stays good
    // until the program ends.
    static host::OpenSslSignatures signatures;
    return signatures;
}

platform::DetachedSignature SignWithKeyFiles(std::span<const std::uint8_t> content,
                                             const std::filesystem::path& key,
                                             const std::filesystem::path& certificate,
                                             const std::optional<std::filesystem::path>& chain) {
    // Without a chain file the signer gets an empty vector, so there is one call for both cases.
    const std::vector<std::uint8_t> chainBytes =
        chain ? ReadPcFile(*chain) : std::vector<std::uint8_t>{};
    return host::SignDetached(content, ReadPcFile(key), ReadPcFile(certificate), chainBytes);
}

platform::Com& ToolCom() {
    static host::HostCom com;
    return com;
}

bool LoadConfigFile(const std::filesystem::path& file, platform::DebugOutput& debug,
                    UpdateConfig& config) {
    // The file's folder is the device, read through the simulated device's file system.
    const std::filesystem::path path = std::filesystem::absolute(file);
    const host::DeviceRoot device(path.parent_path());
    host::HandleTable handles;
    host::HostFileSystem files(device, handles);
    return LoadUpdateConfig(files, debug, config,
                            u"\\" + platform::FromUtf8(path.filename().string()));
}

std::filesystem::path DriveEntry(const std::filesystem::path& drive, std::u16string_view path) {
    const host::DeviceRoot root(drive);
    platform::DWORD error = 0;
    const auto resolved = root.Resolve(path, &error);
    // A name that cannot be resolved and one that resolves to nothing on disk both give the empty
    // path; the reason in error is not passed on.
    if (!resolved || !resolved->exists) return {};
    return resolved->hostPath;
}

platform::DWORD ReadProgramVersionBlock(const std::filesystem::path& file,
                                        std::vector<std::byte>* block) {
    // Opened positioned at the end, so that tellg gives the size without a separate seek.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // A failed open gives -1, and so does a failed tellg, so the single test below catches both.
    // An empty file has size 0 and goes on to the parser.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return platform::ERROR_READ_FAULT;
    PcFileSource source(in, static_cast<std::uint64_t>(size));
    return formats::ReadVersionBlock(source, block);
}

std::optional<bool> SimulatedFlashImageMarked(const std::filesystem::path& file) {
    return formats::FlashImageAreaMarked(file);
}

PackageReport ReadPackage(const std::filesystem::path& package) {
    host::CabinetReport cabinet = host::ReadCabinet(package);
    // Filled by position: failure first, then entries, in the order in which PackageReport
    // declares them.
    return {std::move(cabinet.failure), std::move(cabinet.entries)};
}

std::optional<std::vector<std::byte>> ReadPackageEntry(const std::filesystem::path& package,
                                                       std::u16string_view fileName) {
    return host::ReadCabinetEntry(package, fileName);
}

bool SimulatedDevicesAvailable() {
    return true;
}

std::optional<std::string> SimulatedDeviceFault(const std::filesystem::path& root) {
    std::error_code error;
    // The state folder is what tells a simulated device from any other folder. With the error code
    // overload a missing or unreadable path counts as "not a device" instead of throwing.
    if (!std::filesystem::is_directory(root / layout::STATE_FOLDER, error)) {
        return root.string() + " is not a simulated device (make one with `upman-device init`)";
    }
    try {
        // Built only to see whether the constructor throws; the object is dropped at once, and the
        // exception's text becomes the reason in the returned line.
        const host::DeviceRoot device(root);
    } catch (const std::exception& failure) {
        return root.string() + ": " + failure.what();
    }
    return std::nullopt;
}

std::uint32_t SimulatedDevicePending(const std::filesystem::path& root,
                                     const UpdateConfig& config) {
    // Debug echo and log are both off, because this only looks at the device.
    host::HostPlatform view(root, {.echoDebug = false, .keepLog = false});
    return PendingUpdatesOf(view.Get(), config);
}

std::vector<std::vector<std::uint8_t>> SimulatedDeviceTrust(const std::filesystem::path& root) {
    // The device's own file system alone: the view of status reads this several times a second.
    const host::DeviceRoot device(root);
    // Root, handle table and file system live for this one call, so nothing is carried over from
    // one reading to the next.
    host::HandleTable handles;
    host::HostFileSystem files(device, handles);
    return ReadTrustAnchors(files, UPDATE_TRUST_FOLDER);
}

}  // namespace upman::tools
