// The CSV importer's previews, in three tables.
//
// Time per column: files of 10,000, 100,000 and 1,000,000 columns, a header line of that many
// names and five data lines of one cell each, which every row layout pads to the header's
// width. For each layout and width, prints the median time of a preview of five rows per
// column, its ratio to the same layout at 10,000 columns (the baseline: a preview linear in
// the file stays near 1), the peak resident memory one preview adds against the size of its
// text (the UTF-8 reply) and the pages the preview touched for the first time (minor faults,
// in thousands). Blocks past the C library's mmap threshold (32 MiB at most) come fresh from
// the kernel each time, so at 1,000,000 columns the time per column also holds the kernel's
// cost of a first touch (fewer where huge pages are given), which a virtual machine
// multiplies; run with GLIBC_TUNABLES=glibc.malloc.mmap_max=0 (the main thread's heap reused)
// to see the preview's own work alone. Then the same for the header read of the upload route
// (no data rows, "byrow"). The preview bound is raised to its most (1 GiB) for this table.
//
// Peak against reply: files of a header and five data lines, all as wide, of about 10^4,
// 10^5 and 10^6 cells of three characters, previewed in each layout: the peak resident
// memory one preview adds (the engine's text, its engine string and the host's UTF-8 copy
// included) against the reply's size, and their ratio (the baseline: the reply itself).
//
// The default bound: a line of 8,000,000 empty cells and five data lines (7.6 MiB, inside the
// default line bound) previewed in each layout under the default preview bound (64 MiB):
// refused before any text is written; prints the time and peak of the refusal.
//
// The file is read in chunks of 64 KiB. The engine is linked in (lodebase_core); no database
// is needed. From the build folder (built with LODE_BENCHMARKS): bin/csv_preview_bench
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/object/factories.h"
#include "lode/bstr.h"
#include "lodebase/exchange.h"
#include "lodebase/ref.h"

namespace {

struct Layout {
  const char* name;
  int32_t code;
};
constexpr Layout kLayouts[] = {{"bycol", 0}, {"byrow", 1}, {"byobj", 2}, {"byarray", 3}, {"byarrayobj", 4}};
constexpr int kWidths[] = {10000, 100000, 1000000};

// A line of /proc/self/status ("VmRSS", "VmHWM") in kB; -1 when missing.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

std::string WideFile(const std::filesystem::path& dir, int columns) {
  const std::string path = (dir / ("wide" + std::to_string(columns) + ".csv")).string();
  std::string bytes;
  for (int c = 0; c < columns; ++c) bytes += (c ? ";h" : "h") + std::to_string(c % 1000);
  bytes += "\n";
  for (int r = 1; r <= 5; ++r) bytes += std::to_string(r) + "\n";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A header and five data lines of columns cells each ("abc").
std::string GridFile(const std::filesystem::path& dir, int columns) {
  const std::string path = (dir / ("grid" + std::to_string(columns) + ".csv")).string();
  std::string line;
  for (int c = 0; c < columns; ++c) line += c ? ";abc" : "abc";
  line += "\n";
  std::string bytes;
  for (int r = 0; r < 6; ++r) bytes += line;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A line of 8,000,000 empty cells and five data lines of one cell.
std::string EmptyCellsFile(const std::filesystem::path& dir) {
  const std::string path = (dir / "empty_cells.csv").string();
  std::string bytes(8000000 - 1, ';');
  bytes += "\n1\n2\n3\n4\n5\n";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The preview's UTF-8 text; "{}" when it failed.
std::string Preview(const std::string& path, int32_t rows, int32_t layout) {
  lode::Ref<ICSVImport> importer;
  lode::engine::CreateCSVImport(importer.out());
  importer->CSVFile(lode::BStr::FromUtf8(path).get());
  importer->SetDelimiter(';');
  lode::BStr text;
  importer->Preview(rows, layout, text.out());
  return text.utf8();
}

double MedianSeconds(const std::string& path, int32_t rows, int32_t layout, int repeats) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Preview(path, rows, layout);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (text.size() < 10) std::printf("  preview failed: %s\n", text.c_str());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Peak {
  long kb = -1;  // the peak resident memory one preview adds; -1 when it cannot be read
  size_t size = 0;  // its text's size
  long faults = 0;  // pages it touched for the first time
};

Peak PeakOf(const std::string& path, int32_t rows, int32_t layout) {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  if (!(clear << "5" << std::flush)) return {};
  const long before = StatusKb("VmRSS"), faults = MinorFaults();
  const size_t size = Preview(path, rows, layout).size();
  return {StatusKb("VmHWM") - before, size, MinorFaults() - faults};
}

void Row(const char* what, int columns, double seconds, double baseline, const Peak& peak) {
  const double perColumn = seconds * 1e6 / columns;
  const double replyMiB = static_cast<double>(peak.size) / (1 << 20);
  const double peakMiB = static_cast<double>(peak.kb) / 1024;
  std::printf("%-22s %9d %12.3f %10.3f %8.2f %10.1f %10.1f %8.1f %10.1f\n", what, columns, seconds * 1e3, perColumn,
              perColumn / baseline, peakMiB, replyMiB, replyMiB > 0 ? peakMiB / replyMiB : 0.0,
              static_cast<double>(peak.faults) / 1000);
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "csv_preview_bench";
  std::filesystem::create_directories(dir);
  ::setenv(kCsvPreviewLimitVariable, std::to_string(kMaxCsvPreviewLimit).c_str(), 1);
  std::vector<std::string> files;
  for (int w : kWidths) files.push_back(WideFile(dir, w));
  std::printf("%-22s %9s %12s %10s %8s %10s %10s %8s %10s\n", "preview", "columns", "median ms", "us/column", "ratio",
              "peak MiB", "reply MiB", "peak/reply", "kfaults");
  auto run = [&](const char* what, int32_t rows, int32_t layout) {
    double baseline = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const int repeats = kWidths[i] >= 1000000 ? 3 : 5;
      const double seconds = MedianSeconds(files[i], rows, layout, repeats);
      if (i == 0) baseline = seconds * 1e6 / kWidths[i];
      Row(what, kWidths[i], seconds, baseline, PeakOf(files[i], rows, layout));
    }
  };
  for (const Layout& l : kLayouts) run(l.name, 5, l.code);
  run("header (byrow, 0 rows)", 0, 1);
  std::printf("ratio: time per column against the same layout at %d columns; read chunk 64 KiB\n", kWidths[0]);

  std::printf("\npeak against reply: a header and five data lines as wide, cells of three characters\n");
  std::printf("%-12s %10s %10s %10s %10s\n", "preview", "cells", "peak MiB", "reply MiB", "peak/reply");
  for (const int cells : {10000, 100000, 1000000}) {
    const int columns = (cells + 5) / 6;
    const std::string file = GridFile(dir, columns);
    for (const Layout& l : kLayouts) {
      const Peak peak = PeakOf(file, 5, l.code);
      const double replyMiB = static_cast<double>(peak.size) / (1 << 20);
      const double peakMiB = static_cast<double>(peak.kb) / 1024;
      std::printf("%-12s %10d %10.2f %10.2f %10.2f\n", l.name, 6 * columns, peakMiB, replyMiB,
                  replyMiB > 0 ? peakMiB / replyMiB : 0.0);
    }
  }

  ::unsetenv(kCsvPreviewLimitVariable);
  const std::string emptyCells = EmptyCellsFile(dir);
  std::printf("\nthe default bound (%lld bytes): a line of 8,000,000 empty cells and five data lines, 7.6 MiB\n",
              static_cast<long long>(kDefaultCsvPreviewLimit));
  std::printf("%-12s %10s %10s %10s\n", "preview", "answer", "ms", "peak MiB");
  for (const Layout& l : kLayouts) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Preview(emptyCells, 5, l.code);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const Peak peak = PeakOf(emptyCells, 5, l.code);
    std::printf("%-12s %10s %10.1f %10.1f\n", l.name, text == "{}" ? "refused" : "written", ms,
                static_cast<double>(peak.kb) / 1024);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
