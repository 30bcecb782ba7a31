#include "vkadmin/date_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vkadmin {

std::string UnixTimeText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &tm);
  return text;
}

std::string OleDateText(double oleDate) {
  // Whole seconds, rounded, so that 10:00:00 stored as 0.41666… shows as 10:00:00.
  const long long total = std::llround(oleDate * 86400.0);
  long long days = total / 86400, secs = total % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil from days (since 1970-01-01); OLE day 25569 is 1970-01-01.
  long long z = days - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  char text[128];  // room for every field at any value: a date far out of range is written whole
  std::snprintf(text, sizeof text, "%02lld.%02lld.%04lld %02lld:%02lld:%02lld", d, m, y, secs / 3600, secs / 60 % 60,
                secs % 60);
  return text;
}

}  // namespace vkadmin
