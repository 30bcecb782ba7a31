// How the main window answers while the schema-update dialog migrates a large database:
// a 10 ms timer beats on the UI thread, first idle, then during the migration of a version-49
// database holding a 1,000,000-row engine-style table through the dialog's "Обновить", up to
// the first beat after the run's end, so the dialog's last step on the UI thread (the list's
// reload) is measured too. The longest gap between beats during the migration is printed
// against the longest idle gap of the same run (aim: at most 5 times; a long step on the UI
// thread shows as a gap as long as the step).
// The steps 50 to the current version change the program's own tables, functions and grants
// (a grant on all tables touches the catalogue only); none of them reads or rewrites the
// sample table, so its rows hardly matter: the run's length is that of the psql steps.
// LODE_BENCH_ROWS sets the table's rows (default 1,000,000), LODE_BENCH_IDLE_MS the idle
// measurement (default 3000).
//
// Needs the test cluster. From the build folder (built with LODE_BENCHMARKS):
//   ../scripts/pgtest start .
//   LODE_TEST_PGENV=pgtest/cluster.env bin/vkadmin_ui_responsiveness_bench
//   ../scripts/pgtest stop .
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <lode/schema_version.h>
#include <lode/test/pg.h>
#include <stdexcept>
#include <vector>

#include "vkadmin/data_folder.h"
#include "vkadmin_ui/entry_store.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/update_db_ver_form.h"

namespace {

namespace fs = std::filesystem;
namespace pgtest = lode::test;
using namespace vkadmin;
using namespace vkadmin::ui;

class ErrorsKept final : public Prompter {
 public:
  void Error(const QString& text) override { errors << text; }
  void Information(const QString&) override {}
  void Warning(const QString& text) override { errors << text; }
  bool Confirm(const QString&, bool) override { return false; }
  QStringList errors;
};

class NoFiles final : public FileDialogs {
 public:
  QString SaveFile(const QString&, const QString&) override { return {}; }
  QString OpenFile(const QString&, const QString&) override { return {}; }
};

class OneEntry final : public EntryStore {
 public:
  explicit OneEntry(TConnectParams entry) : entry_(std::move(entry)) {}
  void LoadDBList(TConnectArray& list, const TEventWriteLogMsg&) override {
    list.clear();
    TConnectParams e = entry_;
    e.Status = 2;
    list.push_back(e);
  }
  int32_t Insert(const TConnectParams&) override { return 0; }
  bool Update(int32_t, const TConnectParams&) override { return false; }
  bool Delete(int32_t) override { return false; }
  bool StoreVersion(int32_t, int32_t version) override {
    entry_.DBVer = version;
    return true;
  }

 private:
  TConnectParams entry_;
};

// Beats of a 10 ms timer on the UI thread: the longest gap between two of them.
class Beats {
 public:
  Beats() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) {
        longest_ = std::max(longest_, now - last_);
        ++count_;
      }
      last_ = now;
      if (afterBeat_) afterBeat_();
    });
  }
  // Runs after each beat is counted.
  void AfterBeat(std::function<void()> fn) { afterBeat_ = std::move(fn); }
  void Start() {
    longest_ = 0;
    count_ = 0;
    last_ = -1;
    clock_.start();
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  double LongestMs() const { return longest_ / 1e6; }
  long Count() const { return count_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
  long count_ = 0;
  std::function<void()> afterBeat_;
};

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const long rows = EnvLong("LODE_BENCH_ROWS", 1000000);
  const long idleMs = EnvLong("LODE_BENCH_IDLE_MS", 3000);

  char folder[] = "/tmp/vkadmin_ui_bench_XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
  const fs::path root = folder;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  WriteSetting("Tools", "PsqlPath", std::string(LODE_PG_BIN) + "/psql");

  // The engine-style sample table: 12 columns, owned by the engine's role.
  const std::string db = pgtest::DatabaseAtVersion(49);
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "CREATE TABLE public.geo_22_00001 (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, pid integer, "
               "borehole_name text, sample_number text, col_from double precision, col_before double precision, "
               "col_length double precision, au double precision, ag double precision, cu double precision, "
               "zn double precision, note text);"
               "ALTER TABLE public.geo_22_00001 OWNER TO role_verkant;"
               "INSERT INTO public.geo_22_00001 (pid, borehole_name, sample_number, col_from, col_before, col_length, "
               "au, ag, cu, zn, note) SELECT g / 20 + 1, 'С-' || (g / 20 + 1), 'П-' || g, (g % 20) * 1.5, "
               "(g % 20) * 1.5 + 1.5, 1.5, random() * 5, random() * 50, random(), random(), 'проба ' || g "
               "FROM generate_series(1, " +
                   std::to_string(rows) + ") g; ANALYZE public.geo_22_00001");

  TConnectParams entry;
  entry.id = 1;
  entry.serverName = pgtest::Server().host;
  entry.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  entry.dbname = db;
  entry.username = pgtest::Server().adminUser;
  entry.password = pgtest::Server().adminPassword;
  OneEntry store(entry);
  ErrorsKept prompter;
  NoFiles files;
  MainWindowOptions options;
  options.store = &store;
  int status = 0;
  {
    TfrmBase window(prompter, files, options);
    window.show();
    window.WaitForPortChecks();
    window.ConnectingToDatabase(0);
    if (window.StatusCell(0) != 5) throw std::runtime_error("the entry did not connect");
    TfrmUpdateDBVer* dialog = window.UpdateDBVerDialog();
    dialog->Open();
    auto* update = dialog->findChild<QPushButton*>("btnUpdate");
    auto* protocol = dialog->findChild<QPlainTextEdit*>("meProtocol");

    Beats beats;
    QEventLoop loop;
    // Idle: the window shown, nothing running.
    beats.Start();
    QTimer::singleShot(idleMs, &loop, &QEventLoop::quit);
    loop.exec();
    beats.Stop();
    const double idle = beats.LongestMs();
    const long idleBeats = beats.Count();

    // The migration, started as a click starts it, measured until the first beat after the
    // run's end, however it ended: that beat's gap holds the run's last step on this thread.
    bool ended = false;
    QObject::connect(dialog, &TfrmUpdateDBVer::runEnded, &loop, [&] { ended = true; });
    beats.AfterBeat([&] {
      if (ended) loop.quit();
    });
    QElapsedTimer took;
    beats.Start();
    took.start();
    update->click();
    loop.exec();
    const double migrationMs = took.nsecsElapsed() / 1e6;
    beats.Stop();
    const double busy = beats.LongestMs();

    const int32_t version = ConnectList.empty() ? -1 : ConnectList.front().DBVer;
    std::printf("sample table: %ld rows, 12 columns; schema 49 -> %d (reached: %d)\n", rows, lode::kSchemaVersion,
                version);
    if (!prompter.errors.isEmpty() || version != lode::kSchemaVersion) {
      // A first stage that fails shows no error: its reason is the protocol's end.
      const QString said =
          prompter.errors.isEmpty() ? protocol->toPlainText().section('\n', -3) : prompter.errors.join(" | ");
      std::printf("the migration failed: %s\n", said.toStdString().c_str());
      status = 1;
    }
    std::printf("%-34s %10s %8s\n", "10 ms timer on the UI thread", "longest ms", "beats");
    std::printf("%-34s %10.2f %8ld  (%ld ms)\n", "idle", idle, idleBeats, idleMs);
    std::printf("%-34s %10.2f %8ld  (%.0f ms)\n", "migration through the dialog", busy, beats.Count(), migrationMs);
    std::printf("ratio longest gap migration/idle: %.2f (aim: at most 5)\n", idle > 0 ? busy / idle : 0.0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
