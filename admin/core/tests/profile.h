// A private profile for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh
// temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vkadmin::test {

// Fixture that points HOME and the XDG config and data variables into a fresh temporary folder per
// test, so code under test reads and writes only there.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char folder[] = "/tmp/vkadmin_profile_XXXXXX";
    // On failure ASSERT_NE returns from SetUp before any variable is set, and the test fails.
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    // The subfolders are only named here, not created; the third argument 1 overwrites any value
    // left by an earlier test.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // Gives the owner full rights on the root again, so a test that narrowed its mode does not
    // keep remove_all from clearing the folder.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Returns only the permission bits, for example 0600 for a regular file stored as 0100600, and 0
  // when stat fails.
  static unsigned Mode(const std::filesystem::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::filesystem::path root_;
};

}  // namespace vkadmin::test
