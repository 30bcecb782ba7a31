/*
 * File helpers for tests: whole files read as bytes or as JSON, the permission bits of a path, and
 * a stored login written through the server's own session file code.
 */
#include "lodegate/test/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "lodegate/test/client.h"

namespace lodegate::test {

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value ReadJsonFile(const std::filesystem::path& path) { return ParseJson(ReadFile(path)); }

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symbolic link itself rather than its target; on failure the check is recorded
  // and the zeroed st gives mode 0.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  // Only the permission, setuid, setgid and sticky bits remain, e.g. 0100600 for a regular file
  // gives 0600.
  return st.st_mode & 07777;
}

bool StoreLogin(const std::string& id, const std::string& passwd) {
  Models::SessionFile::Content stored;
  stored.user = "geologist";
  stored.passwd = passwd;
  stored.server = "db.local";
  stored.database = "mine";
  // The timestamp is set one hour before now.
  stored.timestamp = Models::Now() - 3600;
  return Models::SessionFile::Write(id, stored);
}

}  // namespace lodegate::test
