// The page of `upman-device view` (src/sim/view/), built into the program.
#pragma once

#include <optional>
#include <string_view>

namespace upman::sim {

/// The contents of the page's file of that name ("index.html", "view.js", "view.css").
std::optional<std::string_view> PageFile(std::string_view name);

}  // namespace upman::sim
