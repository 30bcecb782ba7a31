// The data folder, the settings file and the seeding of Settings.db.
#include "vkadmin/data_folder.h"

#include <unistd.h>

#include "profile.h"

namespace {

namespace fs = std::filesystem;
using vkadmin::test::ProfileTest;

// Fixture from ProfileTest, which supplies root_, Read, Write and Mode; the first test expects
// every path below to sit under root_ and no settings file to exist yet.
class DataFolderTest : public ProfileTest {};

TEST_F(DataFolderTest, FreshProfileWritesTheSettingAndMakesPrivateFolders) {
  const fs::path data = root_ / "data/VKAdmin";
  EXPECT_EQ(vkadmin::GetSettingsFilePath(), (root_ / "config/VKAdmin/VKAdmin.ini").string());
  EXPECT_EQ(vkadmin::GetSettingsDBPath(), (data / "VKAdmin/Settings.db").string());
  EXPECT_EQ(vkadmin::GetLogsFolder(), (data / "Logs").string() + "/");
  // The written ApplicationData has no trailing slash, while the logs folder path above ends with
  // "/".
  EXPECT_EQ(Read(root_ / "config/VKAdmin/VKAdmin.ini"), "[General]\nApplicationData=" + data.string() + "\n");
  // The settings file is owner-only (0600), and each folder on the way to it and to the data is
  // 0700.
  EXPECT_EQ(Mode(root_ / "config/VKAdmin/VKAdmin.ini"), 0600u);
  for (const fs::path& folder :
       {root_ / "config", root_ / "config/VKAdmin", root_ / "data", data, data / "VKAdmin", data / "Logs"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(Mode(folder), 0700u);
  }
  EXPECT_FALSE(fs::exists(data / "VKAdmin/Settings.db"));  // nothing to seed from
}

TEST_F(DataFolderTest, AnExistingValueIsKept) {
  const fs::path mine = root_ / "elsewhere/MyData";
  // A comment and another section come before [General], and the value ends in "/"; the folder
  // comes back without that slash and the file stays byte for byte the same.
  const std::string ini = "; mine\n[Tools]\nPsqlPath=/opt/psql\n\n[General]\nApplicationData=" + mine.string() + "/\n";
  Write(root_ / "config/VKAdmin/VKAdmin.ini", ini);
  bool ok = false;
  EXPECT_EQ(vkadmin::GetDataFolder(true, ok), mine.string());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_EQ(Read(root_ / "config/VKAdmin/VKAdmin.ini"), ini);
  EXPECT_EQ(vkadmin::ReadSetting("Tools", "PsqlPath"), "/opt/psql");
  // Lookups are per section, so a key from [Tools] is not found under [General].
  EXPECT_EQ(vkadmin::ReadSetting("General", "PsqlPath"), "");
}

TEST_F(DataFolderTest, WritingASettingKeepsTheOtherLines) {
  Write(root_ / "config/VKAdmin/VKAdmin.ini", "; note\n[General]\nApplicationData=/x\n\n[Other]\nk=v\n");
  ASSERT_TRUE(vkadmin::WriteSetting("General", "ApplicationData", "/y"));
  // Only the first "=" splits key from value, so "1=2" reads back whole.
  ASSERT_TRUE(vkadmin::WriteSetting("General", "Extra", "1=2"));
  ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", "/opt/pg_dump"));
  // An existing key is replaced in place, a new key joins the end of its section, and a missing
  // section is appended after a blank line.
  EXPECT_EQ(Read(root_ / "config/VKAdmin/VKAdmin.ini"),
            "; note\n[General]\nApplicationData=/y\nExtra=1=2\n\n[Other]\nk=v\n\n[Tools]\nPgDumpPath=/opt/pg_dump\n");
  EXPECT_EQ(vkadmin::ReadSetting("General", "Extra"), "1=2");
}

TEST_F(DataFolderTest, SettingsDbIsSeededOnceFromTheCurrentFolder) {
  const fs::path start = root_ / "start";
  Write(start / "Settings.db", "prepared");
  const fs::path before = fs::current_path();
  fs::current_path(start);
  const std::string path = vkadmin::GetSettingsDBPath();
  // Changing the source after the first call shows that the copy is made only once.
  Write(start / "Settings.db", "changed");
  const std::string again = vkadmin::GetSettingsDBPath();
  // The working directory is restored before any check.
  fs::current_path(before);
  EXPECT_EQ(path, again);
  EXPECT_EQ(Read(path), "prepared");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(DataFolderTest, AnUncreatableFolderGivesAokFalse) {
  // A regular file at this path makes blocker/data impossible to create.
  Write(root_ / "blocker", "a file, not a folder");
  ASSERT_TRUE(vkadmin::WriteSetting("General", "ApplicationData", (root_ / "blocker/data").string()));
  bool ok = true;
  EXPECT_EQ(vkadmin::GetDataFolder(false, ok), (root_ / "blocker/data").string());
  // With false, the path comes back and ok keeps its value, here true.
  EXPECT_TRUE(ok);  // without ACreate nothing is tried
  EXPECT_EQ(vkadmin::GetDataFolder(true, ok), (root_ / "blocker/data").string());
  EXPECT_FALSE(ok);
}

}  // namespace
