/*
 * Checks how POSIX locale names become BCP 47 style language tags, and how desktop_languages
 * builds an ordered list of tags from environment variables. It reads those variables through a
 * lookup function pointer. Each environment case replaces the global map that the lookup reads, so
 * the cases depend on running one at a time.
 */
#include "shell/desktop_languages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarnwick {
namespace {

struct LocaleCase {
  const char* locale;
  const char* tag;  // nullptr: no language
};

class LanguageTagOfLocale : public testing::TestWithParam<LocaleCase> {};

// A null expected tag means the conversion must give std::nullopt, that is, no language at all.
TEST_P(LanguageTagOfLocale, Converts) {
  const LocaleCase& c = GetParam();
  const std::optional<std::string> tag = shell::language_tag_of_locale(c.locale);
  if (c.tag == nullptr)
    EXPECT_EQ(tag, std::nullopt) << c.locale;
  else
    EXPECT_EQ(tag, std::optional<std::string>(c.tag)) << c.locale;
}

// Underscores become hyphens, and a codeset after "." or a modifier after "@" is dropped, as in
// sr_RS.UTF-8@latin to sr-RS. C, POSIX and their codeset forms give no tag. So do empty parts, a
// one-letter or seven-letter language, spaces and slashes.
INSTANTIATE_TEST_SUITE_P(
    Locales, LanguageTagOfLocale,
    testing::Values(LocaleCase{"zh_CN.UTF-8", "zh-CN"}, LocaleCase{"ar_EG.UTF-8", "ar-EG"},
                    LocaleCase{"de_DE@euro", "de-DE"}, LocaleCase{"sr_RS.UTF-8@latin", "sr-RS"},
                    LocaleCase{"pt_BR", "pt-BR"}, LocaleCase{"fr", "fr"},
                    LocaleCase{"fil_PH.UTF-8", "fil-PH"}, LocaleCase{"zh_Hant_TW", "zh-Hant-TW"},
                    LocaleCase{"en-GB", "en-GB"}, LocaleCase{"es_419", "es-419"},
                    LocaleCase{"C", nullptr}, LocaleCase{"C.UTF-8", nullptr},
                    LocaleCase{"C.utf8", nullptr}, LocaleCase{"POSIX", nullptr},
                    LocaleCase{"", nullptr}, LocaleCase{".UTF-8", nullptr},
                    LocaleCase{"e", nullptr}, LocaleCase{"english", nullptr},
                    LocaleCase{"en_", nullptr}, LocaleCase{"en__US", nullptr},
                    LocaleCase{"en_US_", nullptr}, LocaleCase{"../../etc", nullptr},
                    LocaleCase{"en_U S", nullptr}, LocaleCase{"/usr/lib/locale/x", nullptr}));

// The environment of one case; the lookup reads it through a function pointer, so it is global.
std::map<std::string, std::string> environment;

// Returns a pointer into the map's stored string, which stays valid until environment is
// reassigned; an unset name gives nullptr.
const char* lookup(const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.c_str();
}

struct EnvironmentCase {
  std::map<std::string, std::string> variables;
  std::vector<std::string> tags;
};

class DesktopLanguages : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(DesktopLanguages, FollowsTheMessageLocaleOrder) {
  environment = GetParam().variables;
  EXPECT_EQ(shell::desktop_languages(lookup), GetParam().tags);
}

// In these cases, a LANGUAGE list that yields any tag wins over the locale. It is split on colons,
// repeats are dropped, and empty, C and malformed items are skipped, so "fr:en_GB:fr" gives fr,
// en-GB. Otherwise LC_ALL beats LC_MESSAGES, which beats LANG, and empty values are skipped.
INSTANTIATE_TEST_SUITE_P(
    Environments, DesktopLanguages,
    testing::Values(
        EnvironmentCase{{}, {}}, EnvironmentCase{{{"LANG", "ar_EG.UTF-8"}}, {"ar-EG"}},
        EnvironmentCase{{{"LANG", "C.UTF-8"}}, {}},
        EnvironmentCase{{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:en_GB:fr"}}, {"fr", "en-GB"}},
        // A list that names no language leaves the choice to the locale.
        EnvironmentCase{{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ":C:"}}, {"de-DE"}},
        EnvironmentCase{{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ""}}, {"de-DE"}},
        EnvironmentCase{{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "zh_CN::bad/x:ja"}},
                        {"zh-CN", "ja"}},
        EnvironmentCase{{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, {"ja-JP"}},
        EnvironmentCase{
            {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LC_ALL", "ko_KR.UTF-8"}},
            {"ko-KR"}},
        // The C locale in LC_ALL overrides every other one; an empty one does not.
        EnvironmentCase{{{"LANG", "ar_EG.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, {}},
        EnvironmentCase{{{"LANG", "ar_EG.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}, {"ar-EG"}},
        // The other categories say nothing about the language of texts.
        EnvironmentCase{{{"LC_CTYPE", "ru_RU.UTF-8"}, {"LC_TIME", "fi_FI.UTF-8"}}, {}}));

}  // namespace
}  // namespace tarnwick
