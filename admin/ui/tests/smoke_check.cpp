// What the smoke run of the real program left: a picture that is not one colour, the log
// file of the run with its start and end lines, and no run folder of an earlier run.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(SmokeRun, ThePictureHasContentAndTheLogFileHasTheRun) {
  const std::filesystem::path folder = VKADMIN_SMOKE_DIR;
  QImage image;
  ASSERT_TRUE(image.load(VKADMIN_SMOKE_PNG));
  ASSERT_GT(image.width(), 600);
  ASSERT_GT(image.height(), 300);
  const QRgb first = image.pixel(0, 0);
  bool differs = false;
  for (int y = 0; y < image.height() && !differs; y += 3)
    for (int x = 0; x < image.width() && !differs; x += 3) differs = image.pixel(x, y) != first;
  EXPECT_TRUE(differs);

  std::string log;
  for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = file.path().filename().string();
    if (name.rfind("VKAdmin-", 0) == 0 && file.path().extension() == ".log") {
      std::ifstream in(file.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      log += s.str();
    }
  }
  EXPECT_NE(log.find("Приложение запущено."), std::string::npos) << log;
  EXPECT_NE(log.find("Завершение работы приложения."), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(VKADMIN_SMOKE_LEFT)) << "the start left a killed run's pass file";
}

}  // namespace
