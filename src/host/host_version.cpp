// Version blocks of files on the device, read through its file system.
#include "host/host_version.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/version_resource.h"

namespace upman::host {

using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;

namespace {

/// The root's header: its length, value length and type.
constexpr DWORD MIN_BLOCK_SIZE = 6;

/// An open file of the device, read at offsets; closed when it goes out of scope.
class DeviceFileSource final : public formats::ByteSource {
  public:
    DeviceFileSource(platform::FileSystem& files, HANDLE file, std::uint64_t size)
        : files_(files), file_(file), size_(size) {}
    ~DeviceFileSource() override { files_.CloseHandle(file_); }
    DeviceFileSource(const DeviceFileSource&) = delete;
    DeviceFileSource& operator=(const DeviceFileSource&) = delete;

    [[nodiscard]] std::uint64_t Size() const override { return size_; }

    bool ReadAt(std::uint64_t offset, std::span<std::byte> out, DWORD* error) override {
        auto high = static_cast<platform::LONG>(offset >> 32);
        platform::SetLastError(platform::ERROR_SUCCESS);
        const DWORD low = files_.SetFilePointer(
            file_, static_cast<platform::LONG>(offset & 0xFFFFFFFF), &high, platform::FILE_BEGIN);
        if (low == platform::INVALID_SET_FILE_POINTER &&
            platform::GetLastError() != platform::ERROR_SUCCESS) {
            *error = platform::GetLastError();
            return false;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const auto chunk =
                static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1 << 20));
            DWORD read = 0;
            if (!files_.ReadFile(file_, out.data() + done, chunk, &read)) {
                *error = platform::GetLastError();
                return false;
            }
            if (read == 0) {  // the file became shorter while it was read
                *error = platform::ERROR_HANDLE_EOF;
                return false;
            }
            done += read;
        }
        return true;
    }

  private:
    platform::FileSystem& files_;
    HANDLE file_;
    std::uint64_t size_;
};

/// Reads the version block of the file at path; ERROR_SUCCESS or the system error code.
DWORD ReadDeviceVersionBlock(platform::FileSystem& files, std::u16string_view path,
                             std::vector<std::byte>* block) {
    const HANDLE file = files.CreateFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                          platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE) return platform::GetLastError();
    DWORD high = 0;
    platform::SetLastError(platform::ERROR_SUCCESS);
    const DWORD low = files.GetFileSize(file, &high);
    if (low == platform::INVALID_FILE_SIZE && platform::GetLastError() != platform::ERROR_SUCCESS) {
        const DWORD error = platform::GetLastError();
        files.CloseHandle(file);
        return error;
    }
    DeviceFileSource source(files, file, (std::uint64_t{high} << 32) | low);
    return formats::ReadVersionBlock(source, block);
}

}  // namespace

DWORD HostVersionInfo::GetFileVersionInfoSizeW(std::u16string_view path, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    std::vector<std::byte> block;
    const DWORD error = ReadDeviceVersionBlock(files_, path, &block);
    if (error != platform::ERROR_SUCCESS) {
        platform::SetLastError(error);
        return 0;
    }
    return static_cast<DWORD>(block.size());
}

BOOL HostVersionInfo::GetFileVersionInfoW(std::u16string_view path, DWORD /*handle*/, DWORD size,
                                          void* data) {
    if (data == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return platform::FALSE;
    }
    std::vector<std::byte> block;
    const DWORD error = ReadDeviceVersionBlock(files_, path, &block);
    if (error != platform::ERROR_SUCCESS) {
        platform::SetLastError(error);
        return platform::FALSE;
    }
    if (size < MIN_BLOCK_SIZE) {
        // Too small to hold a root that could say how much of the block is there.
        platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
        return platform::FALSE;
    }
    const std::size_t copied = std::min<std::size_t>(size, block.size());
    std::memcpy(data, block.data(), copied);
    if (copied < block.size()) {
        // The root's length is the extent VerQueryValueW walks: make it the part that is
        // really there.
        auto* bytes = static_cast<unsigned char*>(data);
        bytes[0] = static_cast<unsigned char>(copied & 0xFF);
        bytes[1] = static_cast<unsigned char>(copied >> 8);
    }
    return platform::TRUE;
}

}  // namespace upman::host
