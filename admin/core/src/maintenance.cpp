/*
 * Runs database upkeep: a check for select rights, clearing chosen backup tables, a timing test of
 * repeated trivial queries, and a dataset export to CSV. Each step reports lines through an
 * optional log callback, and Emit drops them when no sink is set. The rights check and the speed
 * test each open their own connection, while clearing goes through TdataMForm::ClearTables.
 */
#include "vkadmin/maintenance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/text_resources.h"

namespace vkadmin {

namespace {

void Emit(const TEventWriteLogMsg& sink, const std::string& line) {
  if (sink) sink(line);
}

// Rounds half to even, as the progress and the mean are rounded.
int64_t RoundHalfEven(int64_t numerator, int64_t denominator) {
  // The quotient is taken in double and rounded by nearbyint in the default to-nearest mode: 100/8
  // = 12.5 gives 12, and 300/8 = 37.5 gives 38.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(numerator) / static_cast<double>(denominator)));
}

}  // namespace

bool HasSelectRights(const TConnectParams& AConParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  // Any failure (connecting, loading the query text or running it) answers false without saying
  // why.
  if (!OpenPGConnection(AConParams, connection).DoneSuccess) return false;
  std::string sql;
  if (!LoadResText("HAS_SELECT_RIGHTS", sql)) return false;
  try {
    lode::db::Query q(connection);
    q.SetSQL(sql);
    q.Open();
    return q.Data().RecordCount() > 0 && q.Data().Fields(0).AsBoolean();
  } catch (const std::exception&) {
    return false;
  }
}

bool RunClearBackupTables(const TConnectParams& AConParams, const std::vector<std::string>& ticked,
                          const TEventWriteLogMsg& mainLog, std::string& AMsg) {
  AMsg.clear();
  Emit(mainLog, "Очистка таблиц бэкапов БД " + AConParams.GetInfoString() + " :");
  std::string names;
  for (const std::string& t : ticked) names += (names.empty() ? "" : ", ") + t;
  Emit(mainLog, "Выбранные таблицы: " + names);
  // Only DoneSuccess decides the result, and on failure its EMessage becomes the caller's message.
  const TConResult r = TdataMForm::ClearTables(AConParams, ticked, nullptr);
  if (r.DoneSuccess) {
    Emit(mainLog, "Очистка завершена успешно");
    return true;
  }
  AMsg = "В процессе очистки возникла ошибка: " + r.EMessage;
  Emit(mainLog, AMsg);
  return false;
}

void RunSpeedTest(const TConnectParams& AParam, int n, const TEventWriteLogMsg& lines,
                  const std::function<void(int)>& progress) {
  if (n < 1) return;
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = TdataMForm::ConnectSrv(AParam, connection);
  if (!connected.DoneSuccess) {
    Emit(lines, connected.EMessage);
    return;
  }
  try {
    std::vector<int64_t> durations(static_cast<size_t>(n));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> operand(0, 99);
    lode::db::Query q(connection);
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      q.SetSQL("select " + std::to_string(operand(random)) + " + " + std::to_string(operand(random)) + ";");
      q.Open();
      q.Close();
      durations[static_cast<size_t>(i)] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Progress counts the runs finished before this one: with n = 4 it sends 0, 25, 50 and 75,
      // then 100 after the loop.
      if (progress) progress(static_cast<int>(RoundHalfEven(int64_t{i} * 100, n)));
    }
    if (progress) progress(100);
    const int64_t sum = std::accumulate(durations.begin(), durations.end(), int64_t{0});
    Emit(lines, "Мин:     " + std::to_string(*std::min_element(durations.begin(), durations.end())));
    Emit(lines, "Макс:    " + std::to_string(*std::max_element(durations.begin(), durations.end())));
    // Durations of 1 and 2 sum to 3, and 3/2 = 1.5 rounds half to even to 2.
    Emit(lines, "Среднее: " + std::to_string(RoundHalfEven(sum, n)));
    Emit(lines, "Общее время теста : " + std::to_string(sum) + " миллисекунд");
  } catch (const std::exception& e) {
    Emit(lines, e.what());
  }
}

bool ExportDataSetToCSV(const std::string& fileName, lode::db::Dataset& data, const std::vector<std::string>& labels) {
  if (data.FieldCount() == 0) return false;
  std::string path = fileName;
  // A name without the .csv extension gets it appended, so report.txt becomes report.txt.csv.
  if (std::filesystem::path(path).extension() != ".csv") path += ".csv";
  const auto quoted = [](std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
      // Every field is quoted and inner quotes are doubled, so semicolons and line breaks stay
      // inside their field.
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  // The UTF-8 byte order mark lets spreadsheet programs read the file as UTF-8.
  std::string text = "\xEF\xBB\xBF";
  for (int f = 0; f < data.FieldCount(); ++f) {
    const size_t i = static_cast<size_t>(f);
    // A label replaces the field name only where one is given and is not empty.
    text += (f ? ";" : "") + quoted(i < labels.size() && !labels[i].empty() ? labels[i] : data.Fields(f).Name());
  }
  text += "\r\n";
  for (data.First(); !data.Eof(); data.Next()) {
    for (int f = 0; f < data.FieldCount(); ++f) text += (f ? ";" : "") + quoted(data.Fields(f).Text());
    text += "\r\n";
  }
  // The text is built whole in memory first. A failure to open or to flush throws rather than
  // returning false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return true;
}

}  // namespace vkadmin
