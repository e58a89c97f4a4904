// JSON and summary output of an update configuration.
#include "tools/config_report.h"

#include <cstdio>

#include "platform/text.h"

namespace upman::tools {

namespace {

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendEscape(std::string& out, unsigned unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", unit);
    out += escape;
}

/// Writes an object's members one per line; nested values are written by the caller.
class JsonObject {
  public:
    JsonObject(std::string& out, int indent) : out_(out), indent_(indent) { out_ += "{"; }

    void Key(std::string_view key) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
        out_ += '"';
        out_ += key;
        out_ += "\": ";
    }
    void Member(std::string_view key, std::u16string_view text) {
        Key(key);
        out_ += JsonString(text);
    }
    void Member(std::string_view key, std::int32_t number) {
        Key(key);
        out_ += std::to_string(number);
    }
    void Close() {
        out_ += "\n";
        out_.append(static_cast<std::size_t>(indent_), ' ');
        out_ += "}";
    }
    [[nodiscard]] int Indent() const { return indent_; }

  private:
    std::string& out_;
    int indent_;
    bool first_ = true;
};

template <typename List, typename WriteEntry>
void WriteArray(std::string& out, int indent, const List& list, WriteEntry writeEntry) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[";
    bool first = true;
    for (const auto& entry : list) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        writeEntry(entry);
    }
    out += "\n";
    out.append(static_cast<std::size_t>(indent), ' ');
    out += "]";
}

void WriteSection(std::string& out, int indent, const UpdateSection& section) {
    JsonObject object(out, indent);
    object.Member("updatetext", section.updatetext.View());
    object.Member("errortext", section.errortext.View());
    object.Member("updatefilename", section.updatefilename.View());
    object.Member("existingfilename", section.existingfilename.View());
    object.Key("extraappname");
    out += "[";
    for (std::size_t slot = 0; slot < section.extraappname.size(); ++slot) {
        if (slot != 0) out += ", ";
        out += JsonString(section.extraappname[slot].View());
    }
    out += "]";
    object.Member("major", section.major);
    object.Member("minor", section.minor);
    object.Member("textsize", section.textsize);
    object.Member("port", section.port);
    object.Member("id", section.id);
    object.Member("forceupdate", section.forceupdate);
    object.Member("showdialog", section.showdialog);
    object.Member("extraappcount", section.extraappcount);
    object.Close();
}

void WriteCopyList(std::string& out, int indent, const std::vector<CopyEntry>& list) {
    WriteArray(out, indent, list, [&out](const CopyEntry& entry) {
        out += "{\"src\": " + JsonString(entry.src) + ", \"dest\": " + JsonString(entry.dest) + "}";
    });
}

void WritePathList(std::string& out, int indent, const std::vector<std::u16string>& list) {
    WriteArray(out, indent, list, [&out](const std::u16string& path) { out += JsonString(path); });
}

}  // namespace

std::string JsonString(std::u16string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += platform::ToUtf8(text.substr(i, 2));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendEscape(out, unit);
        } else if (unit == u'"') {
            out += "\\\"";
        } else if (unit == u'\\') {
            out += "\\\\";
        } else if (unit == u'\n') {
            out += "\\n";
        } else if (unit == u'\r') {
            out += "\\r";
        } else if (unit == u'\t') {
            out += "\\t";
        } else if (unit < 0x20) {
            AppendEscape(out, unit);
        } else {
            out += platform::ToUtf8(text.substr(i, 1));
        }
    }
    out += '"';
    return out;
}

std::string UpdateConfigJson(const UpdateConfig& config, bool loaded) {
    std::string out;
    JsonObject object(out, 0);
    object.Key("loaded");
    out += loaded ? "true" : "false";
    object.Member("title", config.title.View());
    object.Member("removetext", config.removetext.View());
    object.Member("titlesize", config.titlesize);
    object.Member("removetextsize", config.removetextsize);
    object.Member("width", config.width);
    object.Member("height", config.height);
    object.Member("FullScreen", config.FullScreen);
    const std::pair<std::string_view, const UpdateSection*> sections[] = {
        {"ui", &config.ui}, {"io", &config.io}, {"os", &config.os}};
    for (const auto& [name, section] : sections) {
        object.Key(name);
        WriteSection(out, 2, *section);
    }
    object.Key("CopyFile");
    WriteCopyList(out, 2, config.CopyFile);
    object.Key("CopyDir");
    WriteCopyList(out, 2, config.CopyDir);
    object.Key("DeleteFile");
    WritePathList(out, 2, config.DeleteFile);
    object.Key("DeleteDir");
    WritePathList(out, 2, config.DeleteDir);
    object.Key("TestSuite");
    WritePathList(out, 2, config.TestSuite);
    object.Close();
    out += "\n";
    return out;
}

namespace {

/// Device text for a terminal: UTF-8 in quotes, paths with single backslashes as a technician
/// types them, control characters made visible.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (const char c : platform::ToUtf8(text)) {
        if (static_cast<unsigned char>(c) < 0x20) {
            AppendEscape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Version(const UpdateSection& section) {
    return std::to_string(section.major) + "." + std::to_string(section.minor);
}

void AppendSectionTexts(std::string& out, const UpdateSection& section) {
    out += "    message while updating: " + Quoted(section.updatetext.View()) + " (size " +
           std::to_string(section.textsize) + ")\n";
    out += "    message on failure:     " + Quoted(section.errortext.View()) + "\n";
}

}  // namespace

std::string UpdateConfigSummary(const UpdateConfig& config, bool loaded, std::string_view file) {
    std::string out;
    out += std::string(file) + ": ";
    if (!loaded) {
        out +=
            "NOT LOADED. The device would find no usable update description in this file\n"
            "(missing, unreadable, larger than 1 MiB, not well-formed XML, a document type\n"
            "declaration, more than 64 attributes on an element, more than 100000 elements,\n"
            "elements nested deeper than 64, or a root element other than <update>).\n"
            "No update would start.\n";
        return out;
    }
    out += "loaded\n\n";

    out += "Progress window\n";
    if (config.FullScreen != 0) {
        out += "  size:    full screen\n";
    } else {
        out += "  size:    " + std::to_string(config.width) + " x " +
               std::to_string(config.height) + " pixels\n";
    }
    out += "  title:   " + Quoted(config.title.View()) + " (size " +
           std::to_string(config.titlesize) + ")\n";
    out += "  closing: " + Quoted(config.removetext.View()) + " (size " +
           std::to_string(config.removetextsize) + ")\n\n";

    out += "Updates this file asks for\n";
    bool any = false;
    const UpdateSection& ui = config.ui;
    if (ui.forceupdate != 0) {
        out +=
            "  * Application package " + Quoted(ui.updatefilename.View()) + ": always (forced)\n";
        any = true;
    } else if (!ui.existingfilename.Empty()) {
        out += "  * Application package " + Quoted(ui.updatefilename.View()) +
               ": when the installed " + Quoted(ui.existingfilename.View()) +
               " is older than version " + Version(ui) + "\n";
        any = true;
    }
    if (any) {
        AppendSectionTexts(out, ui);
        std::string stops;
        for (std::int32_t slot = 0; slot < ui.extraappcount; ++slot) {
            stops += (slot == 0 ? "" : ", ") +
                     Quoted(ui.extraappname[static_cast<std::size_t>(slot)].View());
        }
        out += "    programs stopped first: " + (stops.empty() ? "none" : stops) + "\n";
    }
    if (!config.io.updatefilename.Empty()) {
        out += "  * I/O controller firmware " + Quoted(config.io.updatefilename.View()) +
               " on port " + std::to_string(config.io.port) + "\n";
        AppendSectionTexts(out, config.io);
        any = true;
    }
    if (!config.os.updatefilename.Empty()) {
        out += "  * OS image " + Quoted(config.os.updatefilename.View()) + "\n";
        AppendSectionTexts(out, config.os);
        any = true;
    }
    if (!config.TestSuite.empty()) {
        out += "  * Programs to run, one after the other:\n";
        for (const auto& path : config.TestSuite) out += "    " + Quoted(path) + "\n";
        any = true;
    }
    const std::size_t fileOperations = config.DeleteFile.size() + config.DeleteDir.size() +
                                       config.CopyDir.size() + config.CopyFile.size();
    if (fileOperations != 0) {
        out += "  * File operations, in this order:\n";
        for (const auto& path : config.DeleteFile) out += "    delete file " + Quoted(path) + "\n";
        for (const auto& path : config.DeleteDir) {
            out += "    delete folder " + Quoted(path) + "\n";
        }
        for (const auto& entry : config.CopyDir) {
            out += "    copy folder " + Quoted(entry.src) + " to " + Quoted(entry.dest) + "\n";
        }
        for (const auto& entry : config.CopyFile) {
            out += "    copy file " + Quoted(entry.src) + " to " + Quoted(entry.dest) + "\n";
        }
        any = true;
    }
    if (!any) out += "  none: a drive with this file starts no update\n";
    return out;
}

}  // namespace upman::tools
