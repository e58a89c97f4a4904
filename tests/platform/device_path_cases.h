// One table of device paths: what the device makes of each (where it lands, or the error it
// refuses it with), what the Windows backend cannot hold, and what `drive check` says of it in
// an update.config. The same rows run against the simulated device and the Win32 file system
// (device_path_conformance_test.cpp) and against the drive check (drive_check_test.cpp).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/types.h"

namespace upman::test {

/// What `drive check` reports for the path in a file operation.
enum class PathFinding { NONE, WARNING, ERROR };

struct DevicePathCase {
    const char* name;
    /// The path as an update.config or a program gives it; the rows that are accepted lie below
    /// the folder "\work".
    std::u16string path;
    /// ERROR_SUCCESS: accepted, and a file made at path is the file `lands` names.
    platform::DWORD error;
    std::u16string lands{};
    /// A name Windows cannot hold: the Win32 backend refuses it with ERROR_INVALID_NAME.
    bool windowsRefuses = false;
    PathFinding finding = PathFinding::NONE;
};

/// A failing row is named by its name, not by its bytes.
inline void PrintTo(const DevicePathCase& row, std::ostream* out) {
    *out << row.name;
}

inline const std::vector<DevicePathCase>& DevicePathCases() {
    using platform::ERROR_ACCESS_DENIED;
    using platform::ERROR_FILENAME_EXCED_RANGE;
    using platform::ERROR_INVALID_NAME;
    using platform::ERROR_SUCCESS;
    static const std::vector<DevicePathCase> cases = {
        {"Plain", u"\\work\\f.txt", ERROR_SUCCESS, u"\\work\\f.txt"},
        {"DotComponentsAreSkipped", u"\\.\\work\\.\\.\\f.txt", ERROR_SUCCESS, u"\\work\\f.txt"},
        {"DoubledSeparatorInside", u"\\work\\\\f.txt", ERROR_SUCCESS, u"\\work\\f.txt"},
        {"WithoutLeadingSeparatorStartsAtTheRoot", u"work\\f.txt", ERROR_SUCCESS, u"\\work\\f.txt"},
        {"OtherCase", u"\\WORK\\f.txt", ERROR_SUCCESS, u"\\work\\f.txt"},
        {"StateFolderNameDeeper", u"\\work\\.device", ERROR_SUCCESS, u"\\work\\.device"},
        {"NameLikeAReservedOne", u"\\work\\console.txt", ERROR_SUCCESS, u"\\work\\console.txt"},
        {"ComAboveNine", u"\\work\\COM10", ERROR_SUCCESS, u"\\work\\COM10"},
        {"Parent", u"\\work\\..\\f.txt", ERROR_ACCESS_DENIED, {}, false, PathFinding::ERROR},
        {"ParentAboveTheRoot", u"\\..\\x.txt", ERROR_ACCESS_DENIED, {}, false, PathFinding::ERROR},
        {"SlashThenParents",
         u"\\work/../../x.txt",
         ERROR_INVALID_NAME,
         {},
         false,
         PathFinding::ERROR},
        {"HostAbsolutePath", u"/etc/passwd", ERROR_INVALID_NAME, {}, false, PathFinding::ERROR},
        {"DriveLetter", u"Z:\\etc\\hostname", ERROR_INVALID_NAME, {}, false, PathFinding::ERROR},
        {"DriveLetterBelow",
         u"\\work\\C:\\x.txt",
         ERROR_INVALID_NAME,
         {},
         false,
         PathFinding::ERROR},
        {"Stream", u"\\work\\f.txt:hidden", ERROR_INVALID_NAME, {}, false, PathFinding::ERROR},
        {"NetworkPath",
         u"\\\\server\\share\\x.txt",
         ERROR_INVALID_NAME,
         {},
         false,
         PathFinding::ERROR},
        {"DeviceNamespace",
         u"\\\\.\\work\\x.txt",
         ERROR_INVALID_NAME,
         {},
         false,
         PathFinding::ERROR},
        {"StateFolderBehindDots",
         u"\\.\\.device\\settings.ini",
         ERROR_ACCESS_DENIED,
         {},
         false,
         PathFinding::ERROR},
        {"StateFolderOtherCase",
         u"\\.DEVICE\\x.txt",
         ERROR_ACCESS_DENIED,
         {},
         false,
         PathFinding::ERROR},
        {"ControlCharacter",
         u"\\work\\a\tb.txt",
         ERROR_INVALID_NAME,
         {},
         false,
         PathFinding::ERROR},
        {"TooLong",
         u"\\work\\" + std::u16string(254, u'x'),
         ERROR_FILENAME_EXCED_RANGE,
         {},
         false,
         PathFinding::WARNING},
        {"ReservedNul", u"\\work\\nul", ERROR_SUCCESS, u"\\work\\nul", true, PathFinding::WARNING},
        {"ReservedCom", u"\\work\\COM1", ERROR_SUCCESS, u"\\work\\COM1", true,
         PathFinding::WARNING},
        {"ReservedWithExtension", u"\\work\\con.txt", ERROR_SUCCESS, u"\\work\\con.txt", true,
         PathFinding::WARNING},
        {"TrailingDot", u"\\work\\f.txt.", ERROR_SUCCESS, u"\\work\\f.txt.", true,
         PathFinding::WARNING},
        {"TrailingSpace", u"\\work\\f.txt ", ERROR_SUCCESS, u"\\work\\f.txt ", true,
         PathFinding::WARNING},
    };
    return cases;
}

}  // namespace upman::test
