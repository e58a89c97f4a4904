// Reads "update.config" into the update configuration.
#include "config/config_reader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <variant>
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

void ReadLevel(const xml::Node& element, std::span<const ConfigElement> level,
               UpdateConfig& config);

/// Acts on one child of a level outside the sections that matched rule: stores its value where
/// the description says, or walks its children.
void ReadDescribed(const ConfigElement& rule, const xml::Node& child, UpdateConfig& config) {
    struct Reader {
        const ConfigElement& rule;
        const xml::Node& child;
        UpdateConfig& config;

        // A container without a field of its own: window, FileIO, TestSuite.
        void operator()(std::monostate) const { ReadLevel(child, rule.children, config); }
        void operator()(platform::TextField UpdateConfig::*field) const {
            ReadText(child, config.*field);
        }
        void operator()(std::int32_t UpdateConfig::*field) const {
            ReadNumber(child, config.*field);
        }
        void operator()(UpdateSection UpdateConfig::*field) const {
            ReadUpdateSection(child, config.*field);
        }
        void operator()(std::vector<CopyEntry> UpdateConfig::*list) const {
            auto src = child.Attribute(rule.attributes[0]);
            auto dest = child.Attribute(rule.attributes[1]);
            if (src && dest) (config.*list).push_back(CopyEntry{std::move(*src), std::move(*dest)});
        }
        void operator()(std::vector<std::u16string> UpdateConfig::*list) const {
            if (auto value = child.Attribute(rule.attributes[0])) {
                (config.*list).push_back(std::move(*value));
            }
        }
        // The fields of a section are read by ReadUpdateSection; they never occur out here.
        void operator()(platform::TextField UpdateSection::* /*field*/) const {}
        void operator()(std::int32_t UpdateSection::* /*field*/) const {}
        void operator()(ExtraAppSlot /*slot*/) const {}
    };
    std::visit(Reader{rule, child, config}, rule.target);
}

/// Walks element's children against one level of the description, comparing each child's
/// name with every name of the level.
void ReadLevel(const xml::Node& element, std::span<const ConfigElement> level,
               UpdateConfig& config) {
    for (const xml::Node& child : element.Children()) {
        for (const ConfigElement& rule : level) {
            if (child.IsElement(rule.name)) ReadDescribed(rule, child, config);
        }
    }
}

/// `extraappname`: the count of its children, and slot n from each child of slot n's name.
void ReadExtraApps(const xml::Node& element, std::span<const ConfigElement> slots,
                   UpdateSection& section) {
    const auto children = element.Children();
    // The count is the number of child nodes of any kind, not the number of slots filled.
    section.extraappcount = static_cast<std::int32_t>(std::min(children.size(), EXTRA_APP_SLOTS));
    for (const xml::Node& child : children) {
        for (const ConfigElement& slot : slots) {
            if (child.IsElement(slot.name)) {
                ReadText(child, section.extraappname.at(std::get<ExtraAppSlot>(slot.target).index));
            }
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
    ReadLevel(element, UpdateChildren(), config);
}

void ReadWindowElement(const xml::Node& element, UpdateConfig& config) {
    ReadLevel(element, WindowChildren(), config);
}

void ReadUpdateSection(const xml::Node& element, UpdateSection& section) {
    // Nothing inside a section names a field of the whole record.
    for (const xml::Node& child : element.Children()) {
        for (const ConfigElement& rule : SectionChildren()) {
            if (!child.IsElement(rule.name)) continue;
            if (const auto* text =
                    std::get_if<platform::TextField UpdateSection::*>(&rule.target)) {
                ReadText(child, section.**text);
            } else if (const auto* number =
                           std::get_if<std::int32_t UpdateSection::*>(&rule.target)) {
                ReadNumber(child, section.**number);
            } else if (std::holds_alternative<std::monostate>(rule.target)) {
                ReadExtraApps(child, rule.children, section);
            }
        }
    }
}

void ReadFileIOElement(const xml::Node& element, UpdateConfig& config) {
    ReadLevel(element, FileIOChildren(), config);
}

void ReadTestSuiteElement(const xml::Node& element, UpdateConfig& config) {
    ReadLevel(element, TestSuiteChildren(), config);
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
