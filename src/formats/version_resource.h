// Finding the version block of an executable: the RT_VERSION resource of a PE file (the
// device's own programs, 32- or 64-bit) or the version section of an ELF program built for the
// simulator. The bytes come from outside, so every offset and length is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace upman::formats {

/// Random access to the bytes of one file.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    /// Fills out from offset; the caller keeps within Size(). False with *error set to a
    /// system error code when the bytes cannot be read.
    virtual bool ReadAt(std::uint64_t offset, std::span<std::byte> out, platform::DWORD* error) = 0;
};

/// A file already in memory.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, std::span<std::byte> out, platform::DWORD* error) override;

  private:
    std::span<const std::byte> bytes_;
};

/// The ELF section in which a simulator program carries its version block: the same bytes as
/// a PE file's RT_VERSION resource.
constexpr std::string_view VERSION_SECTION = ".upman_version";

/// Finds the version block: ERROR_SUCCESS with the block in *block, exactly as long as its
/// root states; or ERROR_BAD_EXE_FORMAT (neither PE nor 64-bit little-endian ELF, or headers
/// or tables that point outside the file), ERROR_RESOURCE_DATA_NOT_FOUND (no resources at
/// all), ERROR_RESOURCE_TYPE_NOT_FOUND (no version resource), ERROR_RESOURCE_NAME_NOT_FOUND /
/// ERROR_RESOURCE_LANG_NOT_FOUND (an empty level of the resource tree), ERROR_INVALID_DATA (a
/// version block whose root does not fit its resource), or the error of a failed read.
///
/// Of a PE file it takes the first name and the first language under RT_VERSION, as a file
/// carries one version resource.
platform::DWORD ReadVersionBlock(ByteSource& file, std::vector<std::byte>* block);

}  // namespace upman::formats
