// One dump or restore as the dump dialog runs it, in a process of its own, for tests that kill
// the process running it:
//   vkadmin_tool_run dump|restore <port> <database> <user> <file>
// against 127.0.0.1, the password on the first line of standard input, the tools as the
// settings file names them. Prints the run's message; its exit status is the run's result.
#include <cstdio>
#include <iostream>
#include <string>

#include <lode/dynlib.h>

#include "vkadmin/db_utility.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s dump|restore <port> <database> <user> <file>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], file = argv[5];
  vkadmin::TConnectParams entry;
  entry.Clear();
  entry.serverName = "127.0.0.1";
  entry.serverPort = static_cast<uint16_t>(std::stoi(argv[2]));
  entry.dbname = argv[3];
  entry.username = argv[4];
  std::getline(std::cin, entry.password);
  const std::string folder = lode::ExecutableDir();
  std::string message;
  const int code = mode == "dump"
                       ? vkadmin::RunCreateDump(entry, file, folder, nullptr, message)
                       : vkadmin::RunRestoreDump(entry, file, folder + "Resource.vkz", folder, nullptr, message);
  std::puts(message.c_str());
  return code;
}
