// The installer's rules for the names of package entries.
#include "formats/cabinet_entries.h"

namespace upman::formats {

// Splits an entry name at either separator and checks each piece before keeping it, so one bad
// piece refuses the whole name. "bin/a.dll" gives "bin" and "a.dll", while "", "\a" and "a/" each
// produce an empty piece and give nothing. IsForbiddenInName judges single units and is not called
// here.
std::optional<std::vector<std::u16string>> ApplicationEntryComponents(std::u16string_view name) {
    std::vector<std::u16string> components;
    std::size_t start = 0;
    for (;;) {
        const auto end = name.find_first_of(u"\\/", start);
        const auto component = name.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (component.empty() || component == u"." || component == u".." ||
            component.find(u':') != std::u16string_view::npos) {
            return std::nullopt;
        }
        components.emplace_back(component);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return components;
}

bool IsForbiddenInName(char16_t unit) {
    return unit < 0x20 || std::u16string_view(u"<>:\"|?*").find(unit) != std::u16string_view::npos;
}

}  // namespace upman::formats
