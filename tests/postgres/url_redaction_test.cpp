#include "postgres/url_redaction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/postgres/libpq_oracle.hpp"

namespace tamzel::postgres {
namespace {

void expect_agrees_with_libpq(const std::string& text) {
  const std::optional<std::string> disagreement = redaction_disagreement(text);
  EXPECT_FALSE(disagreement) << *disagreement;
}

TEST(UrlRedaction, MasksWhatLibpqReadsAsAPasswordAndNothingElse) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"postgres://tamzel:s3cret@127.0.0.1:5432/db", "postgres://tamzel:********@127.0.0.1:5432/db"},
      {"postgresql://u:p%40ss@host/db?sslmode=disable", "postgresql://u:********@host/db?sslmode=disable"},
      // An empty password is still a password field.
      {"postgres://u:@host/db", "postgres://u:********@host/db"},
      // The user information runs to the first '@' before any '/', whatever
      // stands in it, and its password from the first ':'.
      {"postgres://u:a?b:c@host/db", "postgres://u:********@host/db"},
      {"postgresql://u:p@ss@h/db", "postgresql://u:********@ss@h/db"},
      {"postgres://u:secret@host/db?application_name=x&password=other",
       "postgres://u:********@host/db?application_name=x&password=********"},
      {"postgres://host/db?password=q&user=u", "postgres://host/db?password=********&user=u"},
      // Keys and values are percent-decoded before libpq looks at them.
      {"postgresql://u@h/db?pass%77ord=secret77", "postgresql://u@h/db?pass%77ord=********"},
      {"postgresql://h/db?%70%61%73%73%77%6F%72%64=x%20y", "postgresql://h/db?%70%61%73%73%77%6F%72%64=********"},
      {"postgresql://h?sslpassword=k&password=", "postgresql://h?sslpassword=********&password=********"},
      {"postgresql://[::1]:5432,h2:5433/db?password=pw", "postgresql://[::1]:5432,h2:5433/db?password=********"},
      // A '?' inside brackets is part of the address, not a query.
      {"postgresql://[::1?password=x]/db", "postgresql://[::1?password=x]/db"},
      // Nothing to hide.
      {"postgres://user@host:1/db", "postgres://user@host:1/db"},
      {"postgres:///db?host=/tmp", "postgres:///db?host=/tmp"},
      {"postgres://host/db@x", "postgres://host/db@x"},
      {"postgresql://h/db?passwordx=keep&xpassword=keep", "postgresql://h/db?passwordx=keep&xpassword=keep"},
      // A text libpq takes keeps its reading: only its password options are
      // masked, whatever else looks like one.
      {"host=h application_name=mysql://app:pw@x/y?password=z", "host=h application_name=mysql://app:pw@x/y?password=z"},
      // Keyword/value texts: escapes and quotes belong to the value.
      {"host=localhost password=s3cret dbname=db", "host=localhost password=******** dbname=db"},
      {"host=h password=se\\ cret user=u", "host=h password=******** user=u"},
      {"password = 'it\\'s a secret' user=u", "password = '********' user=u"},
      {"password='' host=h", "password='********' host=h"},
      // A key may follow a closing quote without a blank.
      {"password='a b'user=u", "password='********'user=u"},
      {"password=a\\\\ host=h", "password=******** host=h"},
      {"\tpassword\n=\n'x y'\nsslpassword=z", "\tpassword\n=\n'********'\nsslpassword=********"},
      {"user=u passwordx=keep", "user=u passwordx=keep"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_connection_url(c.text), c.logged) << c.text;
    expect_agrees_with_libpq(c.text);
  }
}

// Texts libpq refuses are still shown in log lines: the password its writer
// meant is masked all the same, and libpq's message about the text (which
// may quote it) is masked too.
TEST(UrlRedaction, RefusedTextsAndLibpqsMessagesAboutThem) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string logged;
    std::string message;  // libpq's refusal, redacted
  };
  const Case cases[] = {
      {"postgresql://[::1x/db?password=secret", "postgresql://[::1x/db?password=********",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://[::1x/db?password=********\"\n"},
      {"postgresql://u:se%zzcret@h", "postgresql://u:********@h", "invalid percent-encoded token: \"********\"\n"},
      {"postgresql://h/db?password=a=b&x", "postgresql://h/db?password=********&x",
       "extra key/value separator \"=\" in URI query parameter: \"password\"\n"},
      {"postgresql://h/db?oops&password=later", "postgresql://h/db?oops&password=********",
       "missing key/value separator \"=\" in URI query parameter: \"oops\"\n"},
      {"host=h oops password=secret", "host=h oops password=********",
       "missing \"=\" after \"oops\" in connection info string\n"},
      {"host=h password='never closed", "host=h password='********",
       "unterminated quoted string in connection info string\n"},
      // A NUL ends what libpq reads; what follows is still masked.
      {"nope\0password=x"s, "nope\0password=********"s, "missing \"=\" after \"nope\" in connection info string\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_connection_url(c.text), c.logged) << printable(c.text);
    const std::string refusal = libpq_refusal(c.text);
    EXPECT_FALSE(refusal.empty()) << printable(c.text);
    EXPECT_EQ(redact_passwords_in(refusal, c.text), c.message) << printable(c.text);
  }
}

// Texts libpq reads neither as a postgres URL nor as keyword/value text:
// another or a mistyped scheme, none, a JDBC URL. libpq's refusal quotes
// them (or a key cut from them), and they are shown in log lines, so what
// looks like a password is masked in both, and the rest stays readable.
TEST(UrlRedaction, TextsLibpqCannotReadHideWhatLooksLikeAPassword) {
  struct Case {
    std::string text;
    std::string logged;
    std::string message;  // libpq's refusal, redacted
  };
  auto missing_equals = [](const std::string& key) {
    return "missing \"=\" after \"" + key + "\" in connection info string\n";
  };
  auto invalid_option = [](const std::string& key) { return "invalid connection option \"" + key + "\"\n"; };
  const Case cases[] = {
      {"postgresql+psycopg://app:S3cret@host/db", "postgresql+psycopg://app:********@host/db",
       missing_equals("postgresql+psycopg://app:********@host/db")},
      {"POSTGRES://app:S3cret@host/db", "POSTGRES://app:********@host/db",
       missing_equals("POSTGRES://app:********@host/db")},
      {" postgresql://app:S3cret@host/db", " postgresql://app:********@host/db",
       missing_equals("postgresql://app:********@host/db")},
      {"app:S3cret@host/db", "app:********@host/db", missing_equals("app:********@host/db")},
      {"jdbc:postgresql://host/db?user=app&password=S3cret", "jdbc:postgresql://host/db?user=app&password=********",
       invalid_option("jdbc:postgresql://host/db?user")},
      {"postgres:/app:S3cret@host/db", "postgres:/app:********@host/db", missing_equals("postgres:/app:********@host/db")},
      {"postgres//app:S3cret@host/db", "postgres//app:********@host/db", missing_equals("postgres//app:********@host/db")},
      {"mysql://app:S3cret@host/db", "mysql://app:********@host/db", missing_equals("mysql://app:********@host/db")},
      {"http://app:S3cret@host/db", "http://app:********@host/db", missing_equals("http://app:********@host/db")},
      // The user information runs to the last "@" before the host.
      {"mysql://app:S3c@r:et@host:3306/db", "mysql://app:********@host:3306/db",
       missing_equals("mysql://app:********@host:3306/db")},
      // libpq ends a key at the "=" inside the password and quotes that key.
      {"mysql://app:S3=cret@host/db", "mysql://app:********@host/db", invalid_option("mysql://app:********")},
      {"url=mysql://app:S3cret@host/db", "url=mysql://app:********@host/db", invalid_option("url")},
      // Password parameters in any case, percent-encoded, after ";".
      {"\tmysql://host/db?ssl=1&Password=S3cret&x=1", "\tmysql://host/db?ssl=1&Password=********&x=1",
       invalid_option("mysql://host/db?ssl")},
      {"jdbc:postgresql://host/db?%70assword=S3cret&sslpassword=K3y", "jdbc:postgresql://host/db?%70assword=********&sslpassword=********",
       invalid_option("jdbc:postgresql://host/db?%70assword")},
      {"jdbc:sqlserver://host;user=app;password=S3cret", "jdbc:sqlserver://host;user=app;password=********",
       invalid_option("jdbc:sqlserver://host;user")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_connection_url(c.text), c.logged) << printable(c.text);
    const std::string refusal = libpq_refusal(c.text);
    EXPECT_FALSE(refusal.empty()) << printable(c.text);
    EXPECT_EQ(redact_passwords_in(refusal, c.text), c.message) << printable(c.text);
  }
}

// Texts no connection reading takes, made of the pieces the readings above
// tell apart: leading blanks, schemes mistyped, in capitals, of other
// programs or missing, passwords holding the URL's own separators, password
// parameters. Password characters are ones nothing else in the text, nor
// libpq's messages, holds: none of them may show.
TEST(UrlRedaction, NoPasswordCharacterShowsFromGeneratedUnreadableTexts) {
  static const char* const kBlanks[] = {"", "", " ", "\t\n"};
  static const char* const kSchemes[] = {"POSTGRES://", "Postgresql://", "postgresql+psycopg://", "postgres:/",
                                         "postgres//", "postgres:", "mysql://", "http://", "jdbc:postgresql://", ""};
  static const char* const kHosts[] = {"host", "host:5432", "[::1]:5432", "h1,h2"};
  static const char* const kParams[] = {"?password=", "?user=app&password=", "?sslpassword=", ";password=",
                                        "?ssl=1&PASSWORD="};
  static const char* const kPasswordChars[] = {"Q", "Z", "9", "@", ":", "=", "&", "!", "*", "#", "?", "~", "%41"};
  std::mt19937 rng(20250301);
  auto pick = [&](const auto& items) {
    return std::string(items[std::uniform_int_distribution<std::size_t>(0, std::size(items) - 1)(rng)]);
  };
  // A query parameter ends at "&"; the user information holds any of them.
  // The last character is one only passwords use, so that there is always
  // something that must not show.
  auto password = [&](bool in_query) {
    std::string out;
    const int length = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < length; ++i) {
      const std::string c = pick(kPasswordChars);
      if (!(in_query && c == "&")) out += c;
    }
    return out + pick(std::array{"Q", "Z", "9"});
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string blank = pick(kBlanks);
    std::string scheme = pick(kSchemes);
    if (!blank.empty() && std::uniform_int_distribution<int>(0, 3)(rng) == 0) scheme = "postgresql://";
    const bool user_information = scheme.empty() || std::uniform_int_distribution<int>(0, 2)(rng) != 0;
    const bool parameter = !user_information || std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    const std::string host = pick(kHosts);
    std::string text = blank + scheme;
    if (user_information) text += "app:" + password(false) + "@";
    text += host + "/db";
    if (parameter) text += pick(kParams) + password(true);

    ASSERT_FALSE(libpq_refusal(text).empty()) << printable(text);
    const std::string shown[] = {redact_connection_url(text), redact_passwords_in(libpq_refusal(text), text)};
    for (const std::string& s : shown) {
      ASSERT_EQ(s.find_first_of("QZ9"), std::string::npos) << printable(text) << " shown as " << printable(s);
    }
    EXPECT_NE(shown[0].find(host + "/db"), std::string::npos) << printable(text) << " shown as " << printable(shown[0]);
  }
}

// Each password is masked once where it stands: the mask, even of a
// password that is itself made of '*', is never searched again.
TEST(UrlRedaction, RepeatedPasswordsGiveATextOfLinearSize) {
  std::string keywords;
  std::string url = "postgresql://[::1x/db?";
  for (int i = 0; i < 16; ++i) {
    keywords += "password=* ";
    url += "password=*&";
  }
  std::string masked_keywords;
  for (int i = 0; i < 16; ++i) masked_keywords += "password=******** ";
  EXPECT_EQ(redact_connection_url(keywords), masked_keywords);

  // libpq quotes the whole URL in its refusal, with each of the 16 "*".
  const std::string message = libpq_refusal(url);
  ASSERT_NE(message.find(url), std::string::npos) << message;
  const std::string redacted = redact_passwords_in(message, url);
  std::string expected;
  for (const char c : message) {
    if (c == '*') expected += kRedactedPassword;
    else expected += c;
  }
  EXPECT_EQ(redacted, expected);
  EXPECT_EQ(redacted.size(), message.size() + 16 * (kRedactedPassword.size() - 1));
}

TEST(MaskSecrets, OverlappingOccurrencesShareOneMask) {
  const std::vector<std::string> secrets = {"aba", "", "aba", "xy"};
  EXPECT_EQ(mask_secrets_in("ababa-aba-xyxy-a", secrets), "********-********-********-a");
  EXPECT_EQ(mask_secrets_in("nothing here", secrets), "nothing here");
  EXPECT_EQ(mask_secrets_in("", secrets), "");
  EXPECT_EQ(mask_secrets_in("a***b", std::vector<std::string>{"*", "**"}), "a********b");
}

// Masks every position some occurrence of some secret covers, searching for
// each secret on its own: slow, and plainly right.
std::string mask_one_secret_at_a_time(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      for (std::size_t i = at; i < at + secret.size(); ++i) covered[i] = true;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) out.push_back(text[i]);
    else if (i == 0 || !covered[i - 1]) out.append(kRedactedPassword);
  }
  return out;
}

// Many secrets over a small alphabet, so that they share prefixes, nest in
// each other and overlap in the text: every search shortcut is exercised.
TEST(MaskSecrets, ManySecretsAtOnceMaskWhatEachAloneWould) {
  std::mt19937 random(20261213);
  auto word = [&](std::size_t most) {
    std::string w(std::uniform_int_distribution<std::size_t>(0, most)(random), 'a');
    for (char& c : w) c = "ab*x"[std::uniform_int_distribution<int>(0, 3)(random)];
    return w;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets(std::uniform_int_distribution<int>(1, 6)(random));
    for (std::string& s : secrets) s = word(5);
    const std::string text = word(40);
    ASSERT_EQ(mask_secrets_in(text, secrets), mask_one_secret_at_a_time(text, secrets))
        << "text " << text << " round " << round;
  }
}

// Random connection texts in both forms, built from the pieces where
// readings part ways (escapes, quotes, blanks, encoded keys and values,
// brackets, separators inside passwords), compared with libpq's reading.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string next() { return chance(2) ? url() : keywords(); }

 private:
  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(rng_) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
  }

  std::string value_chars(std::initializer_list<const char*> extra) {
    static const char* const kCommon[] = {"a", "b", "7", "*", "=", ":", "!", "%", "%41", "%2a", "%20", "+"};
    std::vector<const char*> all(std::begin(kCommon), std::end(kCommon));
    all.insert(all.end(), extra);
    std::string out;
    const int length = std::uniform_int_distribution<int>(0, 6)(rng_);
    for (int i = 0; i < length; ++i) out += all[std::uniform_int_distribution<std::size_t>(0, all.size() - 1)(rng_)];
    return out;
  }

  std::string keywords() {
    static const char* const kKeys[] = {"password", "password", "sslpassword", "user", "host", "dbname",
                                        "application_name"};
    static const char* const kBlanks[] = {"", "", " ", "  ", "\t", "\n"};
    std::string out = pick(kBlanks);
    const int pairs = std::uniform_int_distribution<int>(1, 4)(rng_);
    for (int i = 0; i < pairs; ++i) {
      if (i > 0) out += chance(3) ? "\t" : " ";
      out += pick(kKeys);
      out += pick(kBlanks);
      out += "=";
      out += pick(kBlanks);
      const std::string raw = value_chars({" ", "\\", "'", "\\ ", "\\'", "\\\\", "@", "/"});
      if (chance(2)) {
        out += "'";
        for (const char c : raw) {
          if ((c == '\'' || c == '\\') && !chance(8)) out += '\\';
          out += c;
        }
        out += "'";
      } else {
        for (const char c : raw) {
          if ((c == ' ' || c == '\\') && !chance(8)) out += '\\';
          out += c;
        }
      }
    }
    return out + pick(kBlanks);
  }

  std::string url() {
    static const char* const kSchemes[] = {"postgresql://", "postgres://"};
    static const char* const kHosts[] = {"h", "localhost", "[::1]", "[fe80::1%25eth0]", "10.0.0.1", "", "h:5432",
                                         "[::1]:5433", "h1,h2:7", "[::1", "[]"};
    static const char* const kKeys[] = {"password", "pass%77ord", "%70assword", "sslpassword", "passwor%64",
                                        "application_name", "user", "dbname"};
    std::string out = pick(kSchemes);
    if (chance(3)) {
      out += chance(2) ? "user" : "u%40x";
      if (!chance(4)) out += ":" + value_chars({"@", "/", "?", "&", "#", ":"});
      out += "@";
    }
    out += pick(kHosts);
    if (chance(2)) out += "/" + std::string(chance(2) ? "db" : "d%20b");
    if (chance(4)) out += "/";
    if (!chance(4)) {
      out += "?";
      const int params = std::uniform_int_distribution<int>(1, 4)(rng_);
      for (int i = 0; i < params; ++i) {
        if (i > 0) out += "&";
        out += pick(kKeys);
        if (!chance(10)) out += "=" + value_chars({"?", "/", "@", "%00", "%zz"});
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

TEST(UrlRedaction, AgreesWithLibpqOnGeneratedTexts) {
  constexpr int kTexts = 20000;
  TextGenerator generator(20240611);
  int with_password = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = generator.next();
    const std::optional<LibpqOptions> read = libpq_reading(text);
    if (read && (read->contains("password") || read->contains("sslpassword"))) ++with_password;
    const std::optional<std::string> disagreement = redaction_disagreement(text);
    ASSERT_FALSE(disagreement) << "text " << i << ": " << *disagreement;
  }
  // Most texts must carry a password libpq reads, or the comparison above
  // shows little.
  EXPECT_GT(with_password, kTexts / 4) << with_password;
}

}  // namespace
}  // namespace tamzel::postgres
