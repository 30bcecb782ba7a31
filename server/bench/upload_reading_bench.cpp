// Peak memory of the upload routes' reads of a file against the size of their reply, on the
// real engine (bound, no database needed): the header read of GET "/file/{FID}" (the
// importer's preview of the header line and the record with its "columns") for header lines
// of 10,000, 100,000 and 1,000,000 names, and the raw read of GET "/file/{FID}/raw" for
// 50 lines of 64 KiB, 1 MiB and 8 MiB and for a line of 64 MiB that the default bound of
// 16 MiB refuses. Each row: the reply's size, the peak resident memory the read added (the
// high-water mark reset before it), and their ratio; the file is read in chunks of 64 KiB.
//
// From the build folder (built with LODE_BENCHMARKS): bin/lodegate_upload_reading_bench
#include <json/json.h>
#include <lode/bstr.h>
#include <lodebase/exchange.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Components/DB/Connector.h"
#include "Components/Import/Files.h"
#include "Components/Import/CsvBounds.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;

namespace {

long StatusKiB(const char* field) {
  const std::string key = std::string(field) + ":";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Runs read, which answers the reply's size; prints it against the peak memory it added.
void Measure(const std::string& what, const std::function<size_t()>& read) {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  const bool reset = static_cast<bool>(clear << "5" << std::flush);
  const long before = StatusKiB("VmRSS");
  const size_t reply = read();
  const double peakMiB = static_cast<double>(StatusKiB("VmHWM") - before) / 1024;
  const double replyMiB = static_cast<double>(reply) / (1 << 20);
  if (!reset) {
    std::printf("%-34s peak not measured (no /proc/self/clear_refs)\n", what.c_str());
    return;
  }
  std::printf("%-34s %12.2f %12.1f %12.1f\n", what.c_str(), replyMiB, peakMiB, reply ? peakMiB / replyMiB : 0.0);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "upload_reading_bench";
  fs::create_directories(dir);
  if (!Components::DB::InitConnector(lodegate::test::RealEnginePath(), Json::Value(Json::objectValue))) {
    std::fprintf(stderr, "the engine cannot be loaded\n");
    return 1;
  }
  const lode::Ref<IGeoConnectDB> connector = Components::DB::GetEngineConnector();
  Json::Value record(Json::objectValue);
  record["fid"] = "0A0A0A0A-0000-4000-8000-00000000000A";
  record["filename"] = "wide.csv";
  std::printf("%-34s %12s %12s %12s\n", "read", "reply MiB", "peak MiB", "peak/reply");
  for (int columns : {10000, 100000, 1000000}) {
    const std::string path = (dir / "wide.csv").string();
    {
      std::ofstream out(path, std::ios::binary);
      for (int c = 0; c < columns; ++c) out << (c ? ";h" : "h") << c % 1000;
      out << "\n1\n";
    }
    Measure("header, " + std::to_string(columns) + " names", [&] {
      lode::Ref<ICSVImport> importer;
      connector->NewCSVImport(importer.out());
      const Components::Files::HeaderColumns header = Components::Files::ReadColumns(path, importer.get(), ";", "");
      return Components::Files::RecordWithColumns(record, header.json).size();
    });
  }
  for (size_t length : {size_t{64} << 10, size_t{1} << 20, size_t{8} << 20, size_t{64} << 20}) {
    const std::string path = (dir / "lines.csv").string();
    const int lines = length > (size_t{16} << 20) ? 1 : 50;
    {
      std::ofstream out(path, std::ios::binary);
      const std::string line(length, 'x');
      for (int i = 0; i < lines + 10; ++i) out << line << "\r\n";
    }
    Measure("raw, " + std::to_string(lines) + " lines of " + std::to_string(length >> 10) + " KiB", [&] {
      std::ifstream in(path, std::ios::binary);
      int32_t longLine = 0;
      const std::string body = Components::Files::RawLines(in, Components::Files::CsvLineLimit(), longLine);
      if (longLine) std::printf("  (refused: line %d)\n", longLine);
      return body.size();
    });
  }
  std::printf("read chunk: 64 KiB; line bound %lld characters\n",
              static_cast<long long>(Components::Files::CsvLineLimit()));
  fs::remove_all(dir);
  return 0;
}
