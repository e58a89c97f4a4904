// What `upman-tool config show` prints about an update configuration: JSON for programs, a
// summary for a technician.
#pragma once

#include <string>
#include <string_view>

#include "config/update_config.h"

namespace upman::tools {

/// One JSON object whose keys are the record's field names letter for letter, with "loaded"
/// first. Strings are UTF-8; an unpaired surrogate is written as a \uXXXX escape. Ends in a
/// newline.
std::string UpdateConfigJson(const UpdateConfig& config, bool loaded);

/// A readable account of the record: whether the file loaded, what the progress window shows,
/// which kinds of update the file asks for and their settings, and the lists.
std::string UpdateConfigSummary(const UpdateConfig& config, bool loaded, std::string_view file);

}  // namespace upman::tools
