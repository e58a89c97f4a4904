// One rule set for device paths.
#include "formats/device_path.h"

#include <algorithm>
#include <array>

#include "formats/device_layout.h"
#include "platform/text.h"

namespace upman::formats {

namespace {

// Decides from the text alone which device paths and names are acceptable. CheckDevicePath splits
// a path at '\', judges it component by component and reports either the components to walk or a
// single fault. DevicePathError and DevicePathFaultText turn that fault into an error code and a
// sentence. WindowsNameProblem is a separate test of one component, which CheckDevicePath does not
// apply.
bool IsControl(char16_t unit) {
    return unit < 0x20;
}

}  // namespace

DevicePathCheck CheckDevicePath(std::u16string_view path) {
    DevicePathCheck check;
    // Drops the components collected so far, so a refused result does not carry half a path.
    auto refuse = [&check](DevicePathFault fault) {
        check.fault = fault;
        check.components.clear();
        return check;
    };
    if (path.size() >= platform::MAX_PATH) return refuse(DevicePathFault::TOO_LONG);
    // Tested before the split, because the loop skips empty components and would read
    // "\\server\share" as "server", "share".
    if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
        (path[1] == u'\\' || path[1] == u'/')) {
        return refuse(DevicePathFault::UNC);
    }
    std::size_t start = 0;
    // The <= admits the last component: for "a\b" start goes 0, 2, 4 and the loop ends past size
    // 3. An empty path makes one round, keeps nothing and means the root.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") continue;
        if (component == u"..") return refuse(DevicePathFault::PARENT);
        // The first test that matches names the fault, so "a/b:c" is reported as DRIVE and not as
        // SLASH.
        if (component.find(u':') != std::u16string_view::npos)
            return refuse(DevicePathFault::DRIVE);
        if (component.find(u'/') != std::u16string_view::npos)
            return refuse(DevicePathFault::SLASH);
        if (std::any_of(component.begin(), component.end(), IsControl)) {
            return refuse(DevicePathFault::BAD_CHARACTER);
        }
        check.components.push_back(component);
    }
    // Compared after "." and empty components are gone and without regard to case, so
    // "\.\.DEVICE\x" is refused. Only the top level counts: "\a\.device" passes.
    if (!check.components.empty() &&
        platform::EqualsIgnoreCase(check.components.front(), layout::STATE_FOLDER_W)) {
        return refuse(DevicePathFault::STATE_FOLDER);
    }
    return check;
}

platform::DWORD DevicePathError(DevicePathFault fault) {
    switch (fault) {
        case DevicePathFault::NONE:
            return platform::ERROR_SUCCESS;
        case DevicePathFault::TOO_LONG:
            return platform::ERROR_FILENAME_EXCED_RANGE;
        case DevicePathFault::PARENT:
        case DevicePathFault::STATE_FOLDER:
            return platform::ERROR_ACCESS_DENIED;
        case DevicePathFault::UNC:
        case DevicePathFault::DRIVE:
        case DevicePathFault::SLASH:
        case DevicePathFault::BAD_CHARACTER:
            return platform::ERROR_INVALID_NAME;
    }
    // Reached only by a value outside the enumeration, since the switch has no default.
    return platform::ERROR_INVALID_NAME;
}

std::string_view DevicePathFaultText(DevicePathFault fault) {
    switch (fault) {
        case DevicePathFault::NONE:
            return "";
        case DevicePathFault::TOO_LONG:
            return "the path is 260 units or longer";
        case DevicePathFault::UNC:
            return "a network path (two separators at the start) is not a device path";
        case DevicePathFault::DRIVE:
            return "':' (a drive letter or a stream) has no place in a device path";
        case DevicePathFault::SLASH:
            return "'/' is no separator on the device; device paths use '\\'";
        case DevicePathFault::BAD_CHARACTER:
            return "a control character has no place in a device path";
        case DevicePathFault::PARENT:
            return "'..' would leave the folder it names";
        case DevicePathFault::STATE_FOLDER:
            return "'.device' holds the simulator's own state, which no update may reach";
    }
    return "";
}

std::optional<std::string_view> WindowsNameProblem(std::u16string_view component) {
    if (component.empty()) return std::nullopt;
    if (component.back() == u'.' || component.back() == u' ') {
        return "Windows drops a '.' or ' ' at the end of a name";
    }
    // The part before the first '.', without the spaces Windows drops before an extension.
    std::u16string_view base =
        component.substr(0, std::min(component.find(u'.'), component.size()));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    // "con .txt" has been cut to "con" by now, so whole names can be compared and "console" does
    // not match.
    constexpr std::array<std::u16string_view, 4> PLAIN = {u"CON", u"PRN", u"AUX", u"NUL"};
    for (const std::u16string_view name : PLAIN) {
        if (platform::EqualsIgnoreCase(base, name)) return "Windows reserves the name for a device";
    }
    // The size test guards base[3] and limits the match to one digit, so "COM0" and "COM10" pass
    // while "com1.txt" is reported.
    if (base.size() == 4 && base[3] >= u'1' && base[3] <= u'9' &&
        (platform::EqualsIgnoreCase(base.substr(0, 3), u"COM") ||
         platform::EqualsIgnoreCase(base.substr(0, 3), u"LPT"))) {
        return "Windows reserves the name for a device";
    }
    return std::nullopt;
}

}  // namespace upman::formats
