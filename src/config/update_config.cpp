// The update configuration record: its defaults, its resets and its tie to COM.
#include "config/update_config.h"

namespace upman {

UpdateConfig::UpdateConfig(platform::Com& com) : com_(com) {
    // The reader needs COM on this thread; a failure shows later, when the reader runs.
    comInitialised_ = platform::SUCCEEDED(com_.CoInitializeEx(platform::COINIT_MULTITHREADED));
    ResetUpdateConfig(*this);
}

UpdateConfig::~UpdateConfig() {
    if (comInitialised_) com_.CoUninitialize();
}

void ResetUpdateSection(UpdateSection& section) {
    section.updatetext.Clear();
    section.errortext.Clear();
    section.updatefilename.Clear();
    section.existingfilename.Clear();
    for (auto& slot : section.extraappname) slot.Clear();
    section.major = 0;
    section.minor = 0;
    section.textsize = 12;
    section.port = 1;
    section.id = 0;
    section.forceupdate = 0;
    section.showdialog = 0;
    section.extraappcount = 0;
}

void ResetUpdateConfig(UpdateConfig& config) {
    config.title.Clear();
    config.removetext.Clear();
    config.titlesize = 14;
    config.removetextsize = 14;
    config.width = 0;
    config.height = 0;
    config.FullScreen = 0;
    ResetUpdateSection(config.ui);
    ResetUpdateSection(config.io);
    ResetUpdateSection(config.os);
    // clear() keeps the capacity; swapping with empty vectors gives the memory back, so a drive
    // with a huge list does not keep it reserved until the next one.
    std::vector<CopyEntry>().swap(config.CopyFile);
    std::vector<CopyEntry>().swap(config.CopyDir);
    std::vector<std::u16string>().swap(config.DeleteFile);
    std::vector<std::u16string>().swap(config.DeleteDir);
    std::vector<std::u16string>().swap(config.TestSuite);
}

}  // namespace upman
