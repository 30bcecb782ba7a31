// The database-name rule of the creation run.
#include "vkadmin/create_database_job.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A valid name is one lowercase Latin letter followed by lowercase letters, digits or underscores,
// 63 characters at most. "a" plus 62 letters passes and 64 fails. A leading digit or underscore,
// any capital, hyphen, space, quote or Cyrillic letter fails, and so does the empty name.
TEST(DatabaseNameRuleTest, LowerCaseLettersDigitsAndUnderscoresUpTo63) {
  for (const std::string& name : std::vector<std::string>{"a", "a_1", "geo2026", "a" + std::string(62, 'b')})
    EXPECT_TRUE(vkadmin::IsValidDatabaseName(name)) << name;
  for (const std::string& name : std::vector<std::string>{"a" + std::string(63, 'b'), "1a", "A", "a-b", " a", "a ",
                                                          "   ", "", "_a", "aB", "a\"b", "ф"})
    EXPECT_FALSE(vkadmin::IsValidDatabaseName(name)) << name;
  // The rule's lines are joined by a lone "\r", not "\r\n".
  EXPECT_EQ(vkadmin::DatabaseNameRuleMessage(),
            "Не выполнены требования к названию базы данных:"
            "\r— название должно начинаться с буквы латинского алфавита (a-z);"
            "\r— буквы латинского алфавита (a-z) должны быть строчными;"
            "\r— последующими символами могут быть буквы (a-z), подчёркивания (_), цифры (0-9);"
            "\r— максимальная длина - 63 символа.");
}

}  // namespace
