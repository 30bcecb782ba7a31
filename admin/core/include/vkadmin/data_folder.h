// The program's per-user files. The settings file "$XDG_CONFIG_HOME/VKAdmin/VKAdmin.ini"
// (default ~/.config) names the data folder ([General] ApplicationData, written on first
// use; default "$XDG_DATA_HOME/VKAdmin") and the tools ([Tools]). The data folder holds
// "VKAdmin/Settings.db" and the log files in "Logs/". Files are 0600, folders made here 0700.
#pragma once

#include <string>

namespace vkadmin {

// The settings file's path; empty when neither XDG_CONFIG_HOME nor HOME names a folder.
std::string GetSettingsFilePath();
// A value of the settings file; empty when missing.
std::string ReadSetting(const std::string& section, const std::string& key);
// Sets a value, keeping the file's other lines. False when the file cannot be written.
bool WriteSetting(const std::string& section, const std::string& key, const std::string& value);

// The data folder, without a trailing "/". With ACreate a missing folder is made; AOK says
// whether it exists (always true without ACreate, as long as a path is known).
std::string GetDataFolder(bool ACreate, bool& AOK);
// data folder + "/" + name + "/", made when missing.
std::string GetDataSubfolder(const std::string& name);
// <data>/VKAdmin/Settings.db; seeded once from a "Settings.db" of the current folder.
std::string GetSettingsDBPath();
// <data>/Logs/, made when missing.
std::string GetLogsFolder();

}  // namespace vkadmin
