// Files that hold a secret for one run: private, never through a planted name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lode/sealing.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransientFile, IsPrivateAndNeverWrittenThroughAnExistingName) {
  char base[] = "/tmp/lode_transient_XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const fs::path folder(base);
  const std::string secret = "host:5432:*:user:pa\\:ss\n";

  const fs::path file = folder / "pgpass";
  ASSERT_TRUE(lode::WriteTransientFile(file.string(), secret.data(), secret.size()));
  EXPECT_EQ(Read(file), secret);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file already there is neither replaced nor appended to.
  EXPECT_FALSE(lode::WriteTransientFile(file.string(), "other", 5));
  EXPECT_EQ(Read(file), secret);

  // A link planted at the name is not followed: its target stays untouched.
  const fs::path target = folder / "target";
  std::ofstream(target) << "kept";
  const fs::path link = folder / "planted";
  fs::create_symlink(target, link);
  EXPECT_FALSE(lode::WriteTransientFile(link.string(), secret.data(), secret.size()));
  EXPECT_EQ(Read(target), "kept");

  // A missing folder writes nothing.
  EXPECT_FALSE(lode::WriteTransientFile((folder / "none" / "pgpass").string(), "x", 1));
  fs::remove_all(folder);
}

}  // namespace
