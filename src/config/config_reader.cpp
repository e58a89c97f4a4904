// Reads "update.config" into the update configuration.
#include "config/config_reader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

namespace upman {

namespace {

using platform::DWORD;
using platform::HANDLE;

/// Closes a file handle of the platform on every path.
class FileHandle {
  public:
    FileHandle(platform::FileSystem& files, HANDLE handle) : files_(files), handle_(handle) {}
    ~FileHandle() {
        if (Valid()) files_.CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    [[nodiscard]] bool Valid() const { return handle_ != platform::INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE Get() const { return handle_; }

  private:
    platform::FileSystem& files_;
    HANDLE handle_;
};

/// The whole file, or nothing when it cannot be read or exceeds the size limit. The size is
/// checked before anything is read, and again while reading in case the file grows.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(platform::FileSystem& files,
                                                       std::u16string_view path) {
    const FileHandle file(files,
                          files.CreateFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                            platform::OPEN_EXISTING, 0));
    if (!file.Valid()) return std::nullopt;
    DWORD high = 0;
    const DWORD size = files.GetFileSize(file.Get(), &high);
    if (size == platform::INVALID_FILE_SIZE &&
        platform::GetLastError() != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (high != 0 || size > xml::MAX_DOCUMENT_BYTES) return std::nullopt;

    std::vector<std::uint8_t> content;
    content.reserve(size);
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!files.ReadFile(file.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read)) {
            return std::nullopt;
        }
        if (read == 0) break;
        if (content.size() + read > xml::MAX_DOCUMENT_BYTES) return std::nullopt;
        content.insert(content.end(), chunk.begin(), chunk.begin() + read);
    }
    return content;
}

bool ReadDocument(xml::Parser& parser, std::span<const std::uint8_t> content,
                  UpdateConfig& config) {
    const auto document = parser.Parse(content);
    if (!document) return false;
    for (const xml::Node& child : document->Children()) {
        if (child.IsElement("update")) {
            ReadUpdateElement(child, config);
            return true;
        }
    }
    return false;
}

/// Runs the parse and the walk; a failure of any kind leaves config at its defaults, so that no
/// half-read configuration can drive an update.
bool ReadDocumentOrReset(xml::Parser& parser, std::span<const std::uint8_t> content,
                         UpdateConfig& config) {
    bool read = false;
    try {
        read = ReadDocument(parser, content, config);
    } catch (const std::bad_alloc&) {
        read = false;
    }
    if (!read) ResetUpdateConfig(config);
    return read;
}

void ReadText(const xml::Node& element, platform::TextField& field) {
    // A value that does not fit is refused whole and leaves the field empty.
    field.Assign(element.Text());
}

void ReadNumber(const xml::Node& element, std::int32_t& field) {
    field = NumberValue(element.Text());
}

void ReadCopyEntry(const xml::Node& element, std::vector<CopyEntry>& list) {
    auto src = element.Attribute("src");
    auto dest = element.Attribute("dest");
    if (src && dest) list.push_back(CopyEntry{std::move(*src), std::move(*dest)});
}

void ReadNamedEntry(const xml::Node& element, std::string_view attribute,
                    std::vector<std::u16string>& list) {
    if (auto value = element.Attribute(attribute)) list.push_back(std::move(*value));
}

void ReadExtraApps(const xml::Node& element, UpdateSection& section) {
    static constexpr std::string_view SLOT_NAMES[EXTRA_APP_SLOTS] = {"a0", "a1", "a2", "a3", "a4",
                                                                     "a5", "a6", "a7", "a8", "a9"};
    const auto children = element.Children();
    // The count is the number of child nodes of any kind, not the number of slots filled.
    section.extraappcount = static_cast<std::int32_t>(std::min(children.size(), EXTRA_APP_SLOTS));
    for (const xml::Node& child : children) {
        for (std::size_t slot = 0; slot < EXTRA_APP_SLOTS; ++slot) {
            if (child.IsElement(SLOT_NAMES[slot])) ReadText(child, section.extraappname[slot]);
        }
    }
}

}  // namespace

bool FindUpdateConfigFile(platform::FileSystem& files, std::u16string_view path) {
    platform::WIN32_FIND_DATAW found;
    const HANDLE search = files.FindFirstFileW(path, &found);
    if (search == platform::INVALID_HANDLE_VALUE) return false;
    files.FindClose(search);
    return true;
}

bool LoadUpdateConfig(platform::Platform& platform, UpdateConfig& config,
                      std::u16string_view path) {
    return LoadUpdateConfig(platform.files, platform.debug, config, path);
}

bool LoadUpdateConfig(platform::FileSystem& files, platform::DebugOutput& debug,
                      UpdateConfig& config, std::u16string_view path) {
    if (!FindUpdateConfigFile(files, path)) return false;
    auto parser = xml::Parser::Create();
    if (!parser) {
        debug.NKDbgPrintfW(u"Failed to create XML instance!\r\n");
        return false;
    }
    ResetUpdateConfig(config);
    std::optional<std::vector<std::uint8_t>> content;
    try {
        content = ReadWholeFile(files, path);
    } catch (const std::bad_alloc&) {
        content.reset();
    }
    if (!content) return false;
    return ReadDocumentOrReset(*parser, *content, config);
}

bool ReadUpdateConfigDocument(std::span<const std::uint8_t> content, UpdateConfig& config) {
    auto parser = xml::Parser::Create();
    if (!parser) {
        ResetUpdateConfig(config);
        return false;
    }
    return ReadDocumentOrReset(*parser, content, config);
}

void ReadUpdateElement(const xml::Node& element, UpdateConfig& config) {
    for (const xml::Node& child : element.Children()) {
        if (child.IsElement("title")) ReadText(child, config.title);
        if (child.IsElement("removetext")) ReadText(child, config.removetext);
        if (child.IsElement("titlesize")) ReadNumber(child, config.titlesize);
        if (child.IsElement("removetextsize")) ReadNumber(child, config.removetextsize);
        if (child.IsElement("window")) ReadWindowElement(child, config);
        if (child.IsElement("ui")) ReadUpdateSection(child, config.ui);
        if (child.IsElement("io")) ReadUpdateSection(child, config.io);
        if (child.IsElement("os")) ReadUpdateSection(child, config.os);
        if (child.IsElement("FileIO")) ReadFileIOElement(child, config);
        if (child.IsElement("TestSuite")) ReadTestSuiteElement(child, config);
    }
}

void ReadWindowElement(const xml::Node& element, UpdateConfig& config) {
    for (const xml::Node& child : element.Children()) {
        if (child.IsElement("width")) ReadNumber(child, config.width);
        if (child.IsElement("height")) ReadNumber(child, config.height);
        if (child.IsElement("FullScreen")) ReadNumber(child, config.FullScreen);
    }
}

void ReadUpdateSection(const xml::Node& element, UpdateSection& section) {
    for (const xml::Node& child : element.Children()) {
        if (child.IsElement("updatetext")) ReadText(child, section.updatetext);
        if (child.IsElement("errortext")) ReadText(child, section.errortext);
        if (child.IsElement("updatefilename")) ReadText(child, section.updatefilename);
        if (child.IsElement("existingfilename")) ReadText(child, section.existingfilename);
        if (child.IsElement("major")) ReadNumber(child, section.major);
        if (child.IsElement("minor")) ReadNumber(child, section.minor);
        if (child.IsElement("textsize")) ReadNumber(child, section.textsize);
        if (child.IsElement("port")) ReadNumber(child, section.port);
        if (child.IsElement("id")) ReadNumber(child, section.id);
        if (child.IsElement("forceupdate")) ReadNumber(child, section.forceupdate);
        if (child.IsElement("showdialog")) ReadNumber(child, section.showdialog);
        if (child.IsElement("extraappname")) ReadExtraApps(child, section);
    }
}

void ReadFileIOElement(const xml::Node& element, UpdateConfig& config) {
    for (const xml::Node& child : element.Children()) {
        if (child.IsElement("CopyDir")) ReadCopyEntry(child, config.CopyDir);
        if (child.IsElement("CopyFile")) ReadCopyEntry(child, config.CopyFile);
        if (child.IsElement("DeleteFile")) ReadNamedEntry(child, "name", config.DeleteFile);
        if (child.IsElement("DeleteDir")) ReadNamedEntry(child, "name", config.DeleteDir);
    }
}

void ReadTestSuiteElement(const xml::Node& element, UpdateConfig& config) {
    for (const xml::Node& child : element.Children()) {
        if (child.IsElement("TestApp")) ReadNamedEntry(child, "app", config.TestSuite);
    }
}

std::int32_t NumberValue(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // The magnitude stops growing at the limit, so any number of digits is safe.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = std::min(magnitude * 10 + (text[i] - u'0'), limit);
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace upman
