// The reader of "update.config", the XML update description that a USB drive brings: fills an
// UpdateConfig from the file by walking its elements by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "config/config_schema.h"
#include "config/update_config.h"
#include "config/xml_document.h"
#include "platform/platform.h"

namespace upman {

/// Whether the file exists: FindFirstFileW on path, closed at once. A folder of that name also
/// counts as present (the load then fails).
bool FindUpdateConfigFile(platform::FileSystem& files, std::u16string_view path);

/// Reads the configuration file at path (a device path; the service passes UPDATE_CONFIG_PATH)
/// into config. Returns true when the file was parsed and its root element `update` was read.
///
/// - No file: false, config untouched.
/// - No parser (libxml2 out of memory): "Failed to create XML instance!\r\n" on the debug
///   output, false, config untouched.
/// - Otherwise config is reset first, so it holds only what this file says. A file that cannot
///   be read, is larger than xml::MAX_DOCUMENT_BYTES, does not parse or has another root gives
///   false with config at its defaults. So does running out of memory anywhere in the load:
///   nothing is thrown and no half-read configuration is left behind.
///
/// Runs on the thread that constructed config (COM is initialised there).
bool LoadUpdateConfig(platform::Platform& platform, UpdateConfig& config, std::u16string_view path);

/// The same load with only the two device services it uses, for programs that run the reader
/// without a whole device (upman-tool, benchmarks, tests).
bool LoadUpdateConfig(platform::FileSystem& files, platform::DebugOutput& debug,
                      UpdateConfig& config, std::u16string_view path);

/// The parse and the walk of LoadUpdateConfig on a document held in memory, without the reset:
/// true when it parsed and its root `update` was read. On false, or when memory runs out, config
/// is reset to its defaults.
bool ReadUpdateConfigDocument(std::span<const std::uint8_t> content, UpdateConfig& config);

// The steps of the walk, one per element that has children. Each walks the element's children
// in document order and acts on every child whose name its level of the description
// (config_schema.h) holds, case counting; a repeated element is read again (a field takes the
// last value, a list grows). Anything else is passed over.

/// The root `update`: title, removetext, titlesize, removetextsize, window, ui, io, os, FileIO,
/// TestSuite.
void ReadUpdateElement(const xml::Node& element, UpdateConfig& config);
/// `window`: width, height, FullScreen.
void ReadWindowElement(const xml::Node& element, UpdateConfig& config);
/// `ui`, `io` or `os`. `extraappname` sets extraappcount to its number of child nodes of any
/// kind, at most 10, and fills slot n from each child `an`; a slot without its element keeps
/// its value.
void ReadUpdateSection(const xml::Node& element, UpdateSection& section);
/// `FileIO`: CopyDir and CopyFile with attributes src and dest (both required), DeleteFile and
/// DeleteDir with attribute name. Values are stored whole, at any length.
void ReadFileIOElement(const xml::Node& element, UpdateConfig& config);
/// `TestSuite`: TestApp with attribute app.
void ReadTestSuiteElement(const xml::Node& element, UpdateConfig& config);

/// A number value as the device's C runtime reads one (_wtol): leading white space, an optional
/// sign, then decimal digits up to the first other character; no digits give 0. A value beyond
/// the signed 32-bit range saturates at INT32_MAX or INT32_MIN, as that runtime's overflow rule.
std::int32_t NumberValue(std::u16string_view text);

}  // namespace upman
