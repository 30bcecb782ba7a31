// Saves into the saved-filter store as the paged read's "save filter" does: 100 saves of an
// 879 KiB condition into one folder. Prints the cost of the first save, of the 100th, the
// median of the last ten against that of the first ten, and the bytes on disk. Each save
// writes its record and brings the store's index up to date; its cost should not grow with
// the records already there.
#include <json/json.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Util/FileStore.h"
#include "Components/Util/Util.h"

namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

uintmax_t FolderBytes(const fs::path& folder) {
  uintmax_t bytes = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) bytes += e.file_size();
  return bytes;
}

}  // namespace

int main() {
  constexpr int kSaves = 100;
  const fs::path folder = fs::temp_directory_path() / ("lodegate_file_store_bench_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  Util::FileStore store("unused/", "Saved filter");
  store.SetFolder(folder.string());
  store.SetMaxRecordBytes(4 * 1024 * 1024);
  // A condition as a client's long value list makes it.
  std::string condition = "( \"hole\" IN (";
  for (int i = 0; condition.size() < 879 * 1024; ++i)
    condition += (i ? ", " : "") + std::string("\"DH-") + std::to_string(i) + "\"";
  condition += ") )";

  std::vector<double> ms;
  for (int i = 0; i < kSaves; ++i) {
    const std::string guid = Util::NewGUIDString();
    Json::Value record(Json::objectValue);
    record["filter"] = condition;
    record["filterguid"] = guid;
    record["time"] = Json::Int64(store.Now());
    const auto start = std::chrono::steady_clock::now();
    store.Save(guid, record);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double firstTen = Median({ms.begin(), ms.begin() + 10}), lastTen = Median({ms.end() - 10, ms.end()});
  std::printf("saved-filter store, %d saves of a %zu-byte condition\n", kSaves, condition.size());
  std::printf("  save 1:   %8.2f ms\n  save 100: %8.2f ms   ratio %.2f\n", ms.front(), ms.back(),
              ms.back() / ms.front());
  std::printf("  median of saves 1-10: %.2f ms, of saves 91-100: %.2f ms   ratio %.2f (goal: at most 1.5)\n", firstTen,
              lastTen, lastTen / firstTen);
  std::printf("  on disk: %ju bytes of records\n", FolderBytes(folder));
  fs::remove_all(folder);
  return 0;
}
