// JSON and summary output of an update configuration.
#include "tools/config_report.h"

#include <cstdio>

#include "formats/json_writer.h"
#include "platform/text.h"

namespace upman::tools {

namespace {

using formats::JsonLayout;
using formats::JsonWriter;

void AppendEscape(std::string& out, unsigned unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", unit);
    out += escape;
}

// Writes only the value, so the caller must have written the section's key just before.
void WriteSection(JsonWriter& json, const UpdateSection& section) {
    json.BeginObject(JsonLayout::LINES);
    json.Key("updatetext").String(section.updatetext.View());
    json.Key("errortext").String(section.errortext.View());
    json.Key("updatefilename").String(section.updatefilename.View());
    json.Key("existingfilename").String(section.existingfilename.View());
    json.Key("extraappname").BeginArray();
    // Every slot is written, empty ones too, so the array's length does not tell how many programs
    // are named; extraappcount does.
    for (const auto& name : section.extraappname) json.String(name.View());
    json.EndArray();
    json.Key("major").Number(section.major);
    json.Key("minor").Number(section.minor);
    json.Key("textsize").Number(section.textsize);
    json.Key("port").Number(section.port);
    json.Key("id").Number(section.id);
    json.Key("forceupdate").Number(section.forceupdate);
    json.Key("showdialog").Number(section.showdialog);
    json.Key("extraappcount").Number(section.extraappcount);
    json.EndObject();
}

// An empty list still gives an empty array, which keeps the value its key needs. Entries stay in
// the record's order.
void WriteCopyList(JsonWriter& json, const std::vector<CopyEntry>& list) {
    json.BeginArray(JsonLayout::LINES);
    for (const CopyEntry& entry : list) {
        json.BeginObject().Key("src").String(entry.src).Key("dest").String(entry.dest).EndObject();
    }
    json.EndArray();
}

void WritePathList(JsonWriter& json, const std::vector<std::u16string>& list) {
    json.BeginArray(JsonLayout::LINES);
    for (const std::u16string& path : list) json.String(path);
    json.EndArray();
}

}  // namespace

// The fields are written even when loaded is false, and then show whatever the record holds. A
// program reading the output has to look at "loaded" before it relies on the rest.
std::string UpdateConfigJson(const UpdateConfig& config, bool loaded) {
    JsonWriter json;
    json.BeginObject(JsonLayout::LINES);
    json.Key("loaded").Bool(loaded);
    json.Key("title").String(config.title.View());
    json.Key("removetext").String(config.removetext.View());
    json.Key("titlesize").Number(config.titlesize);
    json.Key("removetextsize").Number(config.removetextsize);
    json.Key("width").Number(config.width);
    json.Key("height").Number(config.height);
    json.Key("FullScreen").Number(config.FullScreen);
    // Pointers spare a copy of each section, and the array fixes the order in which the sections
    // appear.
    const std::pair<std::string_view, const UpdateSection*> sections[] = {
        {"ui", &config.ui}, {"io", &config.io}, {"os", &config.os}};
    for (const auto& [name, section] : sections) {
        json.Key(name);
        WriteSection(json, *section);
    }
    json.Key("CopyFile");
    WriteCopyList(json, config.CopyFile);
    json.Key("CopyDir");
    WriteCopyList(json, config.CopyDir);
    json.Key("DeleteFile");
    WritePathList(json, config.DeleteFile);
    json.Key("DeleteDir");
    WritePathList(json, config.DeleteDir);
    json.Key("TestSuite");
    WritePathList(json, config.TestSuite);
    json.EndObject();
    return json.TextLine();
}

namespace {

/// Device text for a terminal: UTF-8 in quotes, paths with single backslashes as a technician
/// types them, control characters made visible.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (const char c : platform::ToUtf8(text)) {
        // The cast matters where char is signed: the first byte of "é", 0xC3, would be negative
        // there, pass for a control character and break the UTF-8 sequence. Bytes of 0x80 and
        // above go through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
            AppendEscape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The numbers are joined without padding, so major 2 and minor 10 give "2.10", which is newer than
// "2.9".
std::string Version(const UpdateSection& section) {
    return std::to_string(section.major) + "." + std::to_string(section.minor);
}

// Shared by the ui, io and os entries, and indented to stand below the "  * " line that the caller
// has already written.
void AppendSectionTexts(std::string& out, const UpdateSection& section) {
    out += "    message while updating: " + Quoted(section.updatetext.View()) + " (size " +
           std::to_string(section.textsize) + ")\n";
    out += "    message on failure:     " + Quoted(section.errortext.View()) + "\n";
}

}  // namespace

std::string UpdateConfigSummary(const UpdateConfig& config, bool loaded, std::string_view file) {
    std::string out;
    out += std::string(file) + ": ";
    // Returns before any field is looked at, so that values of a record that did not load are not
    // taken for the file's settings.
    if (!loaded) {
        // Only a bool arrives here, so the text lists all the causes instead of naming one. Its
        // limits are written out by hand and must be changed together with the reader's.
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
    // Any nonzero value counts as full screen, and width and height are then left out.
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
    // Has two uses: right after the ui branches it says whether the application package was
    // listed, and at the end whether anything was. The ui part must therefore stay ahead of the
    // other kinds.
    bool any = false;
    const UpdateSection& ui = config.ui;
    // Force is tested first because it makes the version comparison irrelevant. Without force an
    // installed program must be named to compare with; a record with only updatefilename set gets
    // no line here.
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
        // Relies on extraappcount being no larger than the number of slots in extraappname. A
        // count of 0 leaves stops empty and prints "none", while an empty slot within the count
        // still shows as a pair of quotes.
        for (std::int32_t slot = 0; slot < ui.extraappcount; ++slot) {
            stops += (slot == 0 ? "" : ", ") +
                     Quoted(ui.extraappname[static_cast<std::size_t>(slot)].View());
        }
        out += "    programs stopped first: " + (stops.empty() ? "none" : stops) + "\n";
    }
    // For the I/O controller and the OS image a file name alone asks for the update; no version or
    // force flag is consulted.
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
    // The four lists share one heading, so their sizes are added up first and the heading is left
    // out when all are empty.
    const std::size_t fileOperations = config.DeleteFile.size() + config.DeleteDir.size() +
                                       config.CopyDir.size() + config.CopyFile.size();
    if (fileOperations != 0) {
        out += "  * File operations, in this order:\n";
        // The heading promises the device's order, so these four loops must follow it: deletions
        // come before copies, and a file named in both DeleteFile and as a CopyFile destination is
        // removed and then written anew.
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
    // Reached with the window settings already printed, so a file that only describes the progress
    // window still shows them above this line.
    if (!any) out += "  none: a drive with this file starts no update\n";
    return out;
}

}  // namespace upman::tools
