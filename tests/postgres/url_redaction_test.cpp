#include "postgres/url_redaction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text/percent_encoding.hpp"
#include "postgres/client/connect_settings.hpp"
#include "postgres/connection_text.hpp"
#include "tests/postgres/libpq_oracle.hpp"

namespace tamzel::postgres {
namespace {

using namespace std::string_literals;

void expect_agrees_with_libpq(const std::string& text) {
  const std::optional<std::string> disagreement = redaction_disagreement(text);
  EXPECT_FALSE(disagreement) << *disagreement;
}

// Texts libpq reads are shown as written, with what could be a password
// masked: what libpq reads as one, a URL's user information up to its last
// "@", and what looks like one inside any other value.
TEST(UrlRedaction, MasksWhatCouldBeAPasswordAndNothingElse) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"postgres://tamzel:s3cret@127.0.0.1:5432/db", "postgres://tamzel:********@127.0.0.1:5432/db"},
      {"postgresql://u:p%40ss@host/db?sslmode=disable", "postgresql://u:********@host/db?sslmode=disable"},
      {"postgres://u:p%C3%A4ss@h/db", "postgres://u:********@h/db"},
      {"postgres://u:pässwörd@h/db", "postgres://u:********@h/db"},
      // An empty password is still a password field.
      {"postgres://u:@host/db", "postgres://u:********@host/db"},
      {"postgres://u:a?b:c@host/db", "postgres://u:********@host/db"},
      // The user information runs to the last "@": libpq reads the first
      // as its end, or, with a "/" before it, reads no user information at
      // all, but the password its writer meant runs to the last.
      {"postgresql://u:p@ss@h/db", "postgresql://u:********@h/db"},
      {"postgres://u:Summer@SECRETtail42@host/db", "postgres://u:********@host/db"},
      {"postgres://u:Sekr/3tPWq@host/db", "postgres://u:********@host/db"},
      {"postgres://me@srv:pw@host/db", "postgres://me@srv:********@host/db"},
      {"postgres://user/admin:pw@host/db", "postgres://user/admin:********@host/db"},
      {"postgres://[::1]:5432/db?user=me@x", "postgres://[::1]:5432/db?user=me@x"},
      {"postgres://u:secret@host/db?application_name=x&password=other",
       "postgres://u:********@host/db?application_name=x&password=********"},
      {"postgres://host/db?password=q&user=u", "postgres://host/db?password=********&user=u"},
      // Keys and values are percent-decoded before libpq looks at them.
      {"postgresql://u@h/db?pass%77ord=secret77", "postgresql://u@h/db?pass%77ord=********"},
      {"postgresql://h/db?%70%61%73%73%77%6F%72%64=x%20y", "postgresql://h/db?%70%61%73%73%77%6F%72%64=********"},
      {"postgresql://h?sslpassword=k&password=", "postgresql://h?sslpassword=********&password=********"},
      {"postgresql://[::1]:5432,h2:5433/db?password=pw", "postgresql://[::1]:5432,h2:5433/db?password=********"},
      // What looks like a password inside another value: a database name
      // libpq would expand, as a URL or as keyword text, encoded or not,
      // another program's URL, a host in brackets.
      {"dbname=postgresql://u:PW@host/db", "dbname=postgresql://u:********@host/db"},
      {"host=h dbname='user=u password=PW'", "host=h dbname='user=u password=********'"},
      {"dbname='host=h Pwd=PW sslmode=disable'", "dbname='host=h Pwd=******** sslmode=disable'"},
      {"dbname=host=h\\ password=a\\ b", "dbname=host=h\\ password=********"},
      {"postgres://h/?dbname=postgresql%3A%2F%2Fu%3APW%40h%2Fdb",
       "postgres://h/?dbname=postgresql%3A%2F%2Fu%3A********%40h%2Fdb"},
      {"host=h application_name=mysql://app:pw@x/y?password=z",
       "host=h application_name=mysql://app:********@x/y?password=********"},
      {"postgresql://[::1?password=x]/db", "postgresql://[::1?password=********]/db"},
      // Nothing to hide.
      {"postgres://user@host:1/db", "postgres://user@host:1/db"},
      {"postgres:///db?host=/tmp", "postgres:///db?host=/tmp"},
      {"postgres://host/db@x", "postgres://host/db@x"},
      {"passfile=/home/u/.pgpass host=h", "passfile=/home/u/.pgpass host=h"},
      {"host=h application_name=bypass", "host=h application_name=bypass"},
      // Keyword/value texts: escapes and quotes belong to the value.
      {"host=localhost password=s3cret dbname=db", "host=localhost password=******** dbname=db"},
      {"host=h password=se\\ cret user=u", "host=h password=******** user=u"},
      {"password = 'it\\'s a secret' user=u", "password = '********' user=u"},
      {"password='' host=h", "password='********' host=h"},
      // After "=" libpq skips blanks: the next word is the password.
      {"password= host=h", "password= ********"},
      // A key may follow a closing quote without a blank.
      {"password='a b'user=u", "password='********'user=u"},
      {"password=a\\\\ host=h", "password=******** host=h"},
      {"\tpassword\n=\n'x y'\nsslpassword=z", "\tpassword\n=\n'********'\nsslpassword=********"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const RedactedUrl redacted(c.text);
    EXPECT_FALSE(redacted.refusal()) << *redacted.refusal();
    EXPECT_EQ(redacted.shown(), c.shown) << printable(c.text);
    expect_agrees_with_libpq(c.text);
  }
}

// A text libpq refuses, or one it could not be given, is never shown, not
// even in part: the refusal says what is wrong and where in words of our
// own.
TEST(UrlRedaction, RefusedTextsAreNeverShownAndSayWhatIsWrongWhere) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  const std::string neither =
      "the connection URL is neither a postgresql:// or postgres:// URL nor keyword=value text: ";
  const std::string as_keywords = "the connection URL, read as keyword=value text, ";
  const std::string only_urls = " (libpq reads only postgresql:// and postgres:// URLs)";
  const Case cases[] = {
      {"postgres://u@h/t2\0x"s, "the connection URL contains a NUL character"},
      {"postgres://u:pa\xffss@h/db", "the connection URL is not valid UTF-8: no character starts at byte offset 15"},
      {"postgres://u:pa\xed\xa0\x80ss@h/db",
       "the connection URL is not valid UTF-8: it holds a lone surrogate at byte offset 15"},
      {"postgres://u:pa\xc3", "the connection URL is not valid UTF-8: it ends inside a character at byte offset 15"},
      // Schemes libpq does not read, and no scheme at all.
      {"postgresql+psycopg://u:Sekr/3tPWq@host/db",
       "the connection URL's scheme is postgresql+psycopg, not postgresql or postgres" + only_urls},
      {"postgresql+psycopg://u:Sekr et@host/db",
       "the connection URL's scheme is postgresql+psycopg, not postgresql or postgres" + only_urls},
      {"jdbc:postgresql://host/db?user=app&password=S3cret",
       "the connection URL's scheme is jdbc, not postgresql or postgres" + only_urls},
      {"\tmysql://app:S3=cret@host/db", "the connection URL's scheme is mysql, not postgresql or postgres" + only_urls},
      {"gopher://app:S3cret@host/db", "the connection URL's scheme is not postgresql or postgres" + only_urls},
      {"POSTGRES://app:S3cret@host/db", "the connection URL's scheme must be written in lower case, as postgres://"},
      {"postgres:/app:S3cret@host/db", "the connection URL's scheme postgres must be followed by \"://\""},
      {"Postgresql//app:S3cret@host/db", "the connection URL's scheme postgresql must be followed by \"://\""},
      {" postgresql://app:S3cret@host/db",
       "the connection URL has blanks before its postgresql:// or postgres:// (libpq reads a URL only from the "
       "text's first byte)"},
      {"app:S3cret@host/db", neither + "the word at byte offset 0 has no \"=\" after it"},
      // Keyword texts: an unquoted passphrase, unknown and misspelt keys.
      {"password=correct SECRETword battery",
       as_keywords + "has a word with no \"=\" after it at byte offset 17 (a value holding blanks is written in single "
                     "quotes: key='a b')"},
      {"host=h pasword=SECRET", as_keywords + "names an option libpq does not know at byte offset 7"},
      {"host=h PASSWORD=SECRET",
       as_keywords + "names an option libpq does not know at byte offset 7 (option names are written in lower case)"},
      {"Driver={PostgreSQL};Server=h;Uid=u;Pwd=SECRET;",
       as_keywords + "names an option libpq does not know at byte offset 0"},
      {"user=u passwordx=keep", as_keywords + "names an option libpq does not know at byte offset 7"},
      {"host=h =SECRET", as_keywords + "has an \"=\" with no option name before it at byte offset 7"},
      {"host=h password='never closed",
       as_keywords + "has a quoted value of password that is never closed: its quote is at byte offset 16"},
      // An option inside what could be a password is not named.
      {"application_name=a:b dbname='x@y",
       as_keywords + "has a quoted value that is never closed: its quote is at byte offset 28"},
      // URLs libpq refuses.
      {"postgres://u:pw@x?SECRETq=1@host/db",
       "the connection URL has a query parameter libpq does not know at byte offset 18"},
      {"postgres://h/db?pasword=SECRET",
       "the connection URL has a query parameter libpq does not know at byte offset 16"},
      {"postgres://h/db?PASSWORD=SECRET",
       "the connection URL has a query parameter libpq does not know at byte offset 16 (option names are written in "
       "lower case)"},
      {"postgresql://h/db?password=a=b&x",
       "the connection URL's query parameter password at byte offset 18 holds a second \"=\" (in a value it is "
       "written %3D)"},
      // A parameter inside what could be the user information is not named.
      {"postgres://u:pw@x?password=a=b@h/db",
       "the connection URL's query parameter at byte offset 18 holds a second \"=\" (in a value it is written %3D)"},
      {"postgresql://h/db?oops&password=later",
       "the connection URL has a query parameter with no \"=\" at byte offset 18"},
      {"postgresql://[::1x/db?password=secret",
       "the connection URL has an IPv6 address in brackets that is never closed: its \"[\" is at byte offset 13"},
      {"postgres://u:hunter2@[]/db", "the connection URL has an empty IPv6 address \"[]\" at byte offset 21"},
      {"postgres://[::1]x/db",
       "the connection URL has an unexpected character at byte offset 16 (after an IPv6 address in brackets comes "
       "\":\", \"/\", \"?\", \",\" or the end)"},
      {"postgresql://u:se%zzcret@h",
       "the connection URL has an invalid percent-encoding at byte offset 17 (\"%\" takes two hexadecimal digits; "
       "\"%\" itself is written %25)"},
      {"postgres://u:a%00b@h", "the connection URL has a percent-encoded NUL (%00) at byte offset 14"},
  };
  for (const Case& c : cases) {
    const RedactedUrl redacted(c.text);
    ASSERT_TRUE(redacted.refusal()) << printable(c.text);
    EXPECT_EQ(*redacted.refusal(), c.refusal) << printable(c.text);
    EXPECT_EQ(redacted.shown(), "(not shown: " + c.refusal + ")") << printable(c.text);
    EXPECT_TRUE(redacted.secrets().empty()) << printable(c.text);
    const auto settings = ConnectSettings::from_url(c.text);
    ASSERT_FALSE(settings.ok()) << printable(c.text);
    EXPECT_EQ(settings.error().display(), "invalid connection settings: " + c.refusal) << printable(c.text);
  }
}

// libpq, and the server, quote option values in messages about a
// connection: a piece of a password libpq read as a host name, a port or a
// database name is masked wherever it stands.
TEST(UrlRedaction, MessagesQuotingWhatLibpqReadHidePiecesOfAPassword) {
  struct Case {
    std::string text;
    std::string message;
    std::string masked;
  };
  const Case cases[] = {
      {"postgres://u:Summer@SECRETtail42@127.0.0.1/db",
       "could not translate host name \"SECRETtail42@127.0.0.1\" to address: Name or service not known",
       "could not translate host name \"********@127.0.0.1\" to address: Name or service not known"},
      {"postgres://u:Sekr/3tPWq@host/db", "invalid integer value \"Sekr\" for connection option \"port\"",
       "invalid integer value \"********\" for connection option \"port\""},
      {"postgres://u:Sekr/3tPWq@host/db", "FATAL:  database \"3tPWq@host/db\" does not exist",
       "FATAL:  database \"********@host/db\" does not exist"},
      {"postgres://u:p%2Fw@h/db?application_name=x", "password authentication failed for user \"u\" (p/w)",
       "password authentication failed for user \"u\" (********)"},
      {"dbname=postgresql://u:PWQ@host/db", "FATAL:  database \"postgresql://u:PWQ@host/db\" does not exist",
       "FATAL:  database \"postgresql://u:********@host/db\" does not exist"},
      {"host=h dbname='user=u password=PW\\'Q'", "FATAL:  database \"user=u password=PW'Q\" does not exist",
       "FATAL:  database \"user=u password=********\" does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactedUrl(c.text).mask(c.message), c.masked) << c.text;
  }
}

// Every 3-byte piece of `secret` that nothing but the secret can show: one
// holding a letter the passwords below use as markers (and no message
// does), or one made of letters and digits only. (A piece of separators, or
// a digit between blanks, may stand in a message for reasons of its own.)
std::vector<std::string> pieces_of(const std::string& secret) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, 3);
    bool alphanumeric = true;
    for (const char c : piece) alphanumeric = alphanumeric && std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (alphanumeric || piece.find_first_of("QZJKXV") != std::string::npos) out.push_back(piece);
  }
  return out;
}

// Everything a text shows: the shown form, the refusal, the connection
// settings' error, and for a text libpq reads, a message quoting each
// option libpq reads from it (as libpq's and the server's messages do).
std::vector<std::string> everything_shown_of(const std::string& text) {
  const RedactedUrl redacted(text);
  std::vector<std::string> out = {redacted.shown(), redacted.refusal().value_or("")};
  const auto settings = ConnectSettings::from_url(text);
  if (!settings.ok()) out.push_back(settings.error().display());
  if (redacted.refusal()) return out;
  if (const std::optional<LibpqOptions> read = libpq_reading(text)) {
    std::string message;
    for (const auto& [key, value] : *read) message += "option " + key + " is \"" + value + "\"; ";
    out.push_back(redacted.mask(message));
  }
  return out;
}

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string quoted(const std::string& text) { return "'" + escaped(text) + "'"; }

// How a user may write a password into a connection text: raw where it
// does not belong, encoded where it does, under keys of every spelling, in
// texts libpq reads and in texts it refuses.
const std::vector<std::function<std::string(const std::string&)>>& password_forms() {
  using Form = std::function<std::string(const std::string&)>;
  static const std::vector<Form> forms = {
      // Raw in a URL's user information, under every scheme.
      [](const std::string& p) { return "postgres://app:" + p + "@host/db"; },
      [](const std::string& p) { return "postgresql://app:" + p + "@host:5432/db?application_name=x"; },
      [](const std::string& p) { return "postgres://app:" + p + "@127.0.0.1/db?password=" + p; },
      [](const std::string& p) { return "postgresql+psycopg://app:" + p + "@host/db"; },
      [](const std::string& p) { return "POSTGRES://app:" + p + "@host/db"; },
      [](const std::string& p) { return " postgres://app:" + p + "@host/db"; },
      [](const std::string& p) { return "postgres:/app:" + p + "@host/db"; },
      [](const std::string& p) { return "mysql://app:" + p + "@host:3306/db"; },
      [](const std::string& p) { return "app:" + p + "@host/db"; },
      // Encoded in a URL.
      [](const std::string& p) { return "postgres://app:" + percent_encoded(p) + "@host/db"; },
      [](const std::string& p) { return "postgres://host/db?user=app&password=" + percent_encoded(p); },
      [](const std::string& p) {
        return "postgres://host/?dbname=" + percent_encoded("postgresql://app:" + percent_encoded(p) + "@h/db");
      },
      // Raw in a query, under every spelling.
      [](const std::string& p) { return "postgres://host/db?password=" + p; },
      [](const std::string& p) { return "postgres://host/db?user=app&password=" + p + "&sslmode=disable"; },
      [](const std::string& p) { return "jdbc:postgresql://host/db?user=app&password=" + p; },
      [](const std::string& p) { return "postgres://host/db?pasword=" + p; },
      [](const std::string& p) { return "postgres://host/db?PASSWORD=" + p; },
      // Keyword texts: raw, escaped, quoted, misspelt, nested.
      [](const std::string& p) { return "host=h password=" + p + " dbname=db"; },
      [](const std::string& p) { return "password=" + p; },
      [](const std::string& p) { return "host=h password='" + p + "'"; },
      [](const std::string& p) { return "host=h password=" + escaped(p) + " dbname=db"; },
      [](const std::string& p) { return "host=h password=" + quoted(p) + "user=app"; },
      [](const std::string& p) { return "host=h pasword=" + p; },
      [](const std::string& p) { return "host=h PASSWORD=" + quoted(p); },
      [](const std::string& p) { return "host=h Pwd=" + p; },
      [](const std::string& p) { return "Driver={PostgreSQL};Server=h;Uid=app;Pwd=" + p + ";"; },
      [](const std::string& p) { return "dbname=" + escaped("postgresql://app:" + percent_encoded(p) + "@h/db"); },
      [](const std::string& p) { return "dbname=postgresql://app:" + p + "@h/db"; },
      [](const std::string& p) { return "host=h dbname=" + quoted("user=app password=" + quoted(p)); },
      [](const std::string& p) { return "host=h dbname=" + quoted("host=h Pwd=" + p); },
      [](const std::string& p) { return "host=h application_name=" + quoted("mysql://app:" + p + "@x/y"); },
  };
  return forms;
}

void expect_no_piece_shows(const std::string& password) {
  for (const auto& form : password_forms()) {
    const std::string text = form(password);
    for (const std::string& shown : everything_shown_of(text)) {
      for (const std::string& piece : pieces_of(password)) {
        ASSERT_EQ(shown.find(piece), std::string::npos)
            << "[" << printable(text) << "] shows [" << printable(piece) << "] in [" << printable(shown) << "]";
      }
    }
  }
}

// Passwords holding each character that separates a connection text's
// parts, or that it escapes, quotes or cannot hold, in every form above:
// no piece of one ever shows.
TEST(UrlRedaction, NoPieceOfAPasswordShowsWhateverItHoldsAndWhereverItStands) {
  const std::string separators[] = {"/",  " ",   "@",  "?",  ":",  "=",  "#",  "'",   "\"", "\\",  "&",
                                    "%",  ";",   ",",  "\t", "[",  "]",  "*",  "%41", "é",  "\\'", "@@",
                                    "://", "\0"s, "\xff", "\xed\xa0\x80", "\\ ", "%zz"};
  for (const std::string& s : separators) {
    SCOPED_TRACE("separator [" + printable(s) + "]");
    expect_no_piece_shows("QZ7" + s + "JK9" + s + "XV4");
  }
  for (const std::string password : {"Sekr/3tPWq", "Sekr et4PWq", "Summer@SECRETtail42", "pw@x?SECRETq=1",
                                     "QZ7 SECRETj9 bKx4", "Q7:Z9@K4/J2?X5#V8", "'QZ7 JK9'", "QZ7\nJK9"}) {
    SCOPED_TRACE("password [" + printable(password) + "]");
    expect_no_piece_shows(password);
  }
}

// The same, for passwords drawn at random from letters and the characters
// above.
TEST(UrlRedaction, NoPieceOfAGeneratedPasswordShows) {
  static const char* const kParts[] = {"Q", "Z", "7", "J", "K", "9", "/", " ", "@", "?", ":", "=", "#", "'", "\"",
                                       "\\", "&", "%", ";", ",", "%4", "%41", "é", "\xff", "[", "]", "+", "\t"};
  std::mt19937 rng(20260302);
  for (int round = 0; round < 300; ++round) {
    std::string password;
    const int length = std::uniform_int_distribution<int>(3, 12)(rng);
    for (int i = 0; i < length; ++i) {
      password += kParts[std::uniform_int_distribution<std::size_t>(0, std::size(kParts) - 1)(rng)];
    }
    SCOPED_TRACE("password [" + printable(password) + "]");
    expect_no_piece_shows(password);
    if (HasFatalFailure()) return;
  }
}

// Each password is masked once where it stands: the mask, even of a
// password that is itself made of '*', is never searched again.
TEST(UrlRedaction, RepeatedPasswordsGiveATextOfLinearSize) {
  std::string keywords;
  std::string url = "postgresql://h/db?";
  for (int i = 0; i < 16; ++i) {
    keywords += "password=* ";
    url += "password=*&";
  }
  std::string masked_keywords;
  for (int i = 0; i < 16; ++i) masked_keywords += "password=******** ";
  EXPECT_EQ(RedactedUrl(keywords).shown(), masked_keywords);

  const std::string message = "URI: \"" + url + "\"";
  const std::string masked = RedactedUrl(url).mask(message);
  std::string expected;
  for (const char c : message) {
    if (c == '*') expected += kRedactedPassword;
    else expected += c;
  }
  EXPECT_EQ(masked, expected);
  EXPECT_EQ(masked.size(), message.size() + 16 * (kRedactedPassword.size() - 1));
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
// brackets, separators inside passwords).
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
                                        "application_name", "Password", "pwd"};
    static const char* const kBlanks[] = {"", "", " ", "  ", "\t", "\n"};
    std::string out = pick(kBlanks);
    const int pairs = std::uniform_int_distribution<int>(1, 4)(rng_);
    for (int i = 0; i < pairs; ++i) {
      if (i > 0) out += chance(3) ? "\t" : " ";
      out += pick(kKeys);
      out += pick(kBlanks);
      if (!chance(12)) out += "=";
      out += pick(kBlanks);
      const std::string raw = value_chars({" ", "\\", "'", "\\ ", "\\'", "\\\\", "@", "/", "password=", "u:p@h"});
      if (chance(2)) {
        out += "'";
        for (const char c : raw) {
          if ((c == '\'' || c == '\\') && !chance(8)) out += '\\';
          out += c;
        }
        if (!chance(10)) out += "'";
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
                                         "[::1]:5433", "h1,h2:7", "[::1", "[]", "[::1]x", "h%zz"};
    static const char* const kKeys[] = {"password", "pass%77ord", "%70assword", "sslpassword", "passwor%64",
                                        "application_name", "user", "dbname", "PASSWORD", "ssl"};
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
        if (!chance(10)) out += "=" + value_chars({"?", "/", "@", "%00", "%zz", "true"});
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
  int refused = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = generator.next();
    const std::optional<LibpqOptions> read = libpq_reading(text);
    if (!read) ++refused;
    if (read && (read->contains("password") || read->contains("sslpassword"))) ++with_password;
    const std::optional<std::string> disagreement = redaction_disagreement(text);
    ASSERT_FALSE(disagreement) << "text " << i << ": " << *disagreement;
  }
  // Both kinds of text must be common, or the comparison above shows little.
  EXPECT_GT(with_password, kTexts / 10) << with_password;
  EXPECT_GT(refused, kTexts / 5) << refused;
}

// What libpq says it refuses a text for, and the piece its message quotes,
// against the fault the reading here finds: the refusal's words and offset
// come from that fault, so they must say what libpq stopped at.
TEST(UrlRedaction, TheFaultFoundIsWhereLibpqStops) {
  struct Kind {
    FaultKind kind;
    std::string_view libpq_says;
  };
  static constexpr Kind kKinds[] = {
      {FaultKind::MissingEquals, "missing \"=\" after \""},
      {FaultKind::UnterminatedQuote, "unterminated quoted string"},
      {FaultKind::UnknownKeyword, "invalid connection option \""},
      {FaultKind::UnclosedBracket, "end of string reached when looking for matching"},
      {FaultKind::EmptyBracket, "IPv6 host address may not be empty"},
      {FaultKind::AfterBracket, "unexpected character \""},
      {FaultKind::BadPercent, "invalid percent-encoded token: \""},
      {FaultKind::PercentNul, "forbidden value %00 in percent-encoded value: \""},
      {FaultKind::ParameterMissingEquals, "missing key/value separator \"=\" in URI query parameter: \""},
      {FaultKind::ParameterExtraEquals, "extra key/value separator \"=\" in URI query parameter: \""},
      {FaultKind::UnknownParameter, "invalid URI query parameter: \""},
  };
  TextGenerator generator(20260303);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.next();
    const std::string refusal = libpq_refusal(text);
    const ConnectionReading reading = read_connection_text(text);
    ASSERT_EQ(refusal.empty(), !reading.fault) << printable(text) << ": " << refusal;
    if (!reading.fault) continue;
    const Fault& fault = *reading.fault;
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds) {
      if (k.kind == fault.kind) kind = &k;
    }
    ASSERT_TRUE(refusal.starts_with(kind->libpq_says)) << printable(text) << ": " << refusal;
    // The piece libpq quotes (a key, a parameter, a URL piece) holds the
    // byte the fault is at; where libpq gives a position, it is that byte's.
    const std::size_t open = refusal.find('"', kind->libpq_says.size() - 1);
    const std::size_t close = refusal.rfind('"');
    if (fault.kind == FaultKind::AfterBracket) {
      EXPECT_NE(refusal.find("at position " + std::to_string(fault.at + 1) + " "), std::string::npos)
          << printable(text) << ": " << refusal;
    } else if (fault.kind == FaultKind::BadPercent || fault.kind == FaultKind::PercentNul) {
      // libpq quotes the piece it decoded, a list of hosts or ports joined
      // by ","; the fault is at a "%" whose part of that piece it quotes.
      const std::size_t part_end = text.find_first_of(",:/?&=@[]", fault.at);
      const std::string part = text.substr(fault.at, part_end == std::string::npos ? part_end : part_end - fault.at);
      EXPECT_EQ(text[fault.at], '%') << printable(text);
      EXPECT_NE(refusal.substr(open + 1, close - open - 1).find(part), std::string::npos)
          << printable(text) << ": " << refusal << " (fault at " << fault.at << ")";
    } else if (fault.kind == FaultKind::UnknownParameter) {
      // libpq names the parameter as decoded.
      const std::string key = text.substr(fault.key.begin, fault.key.end - fault.key.begin);
      EXPECT_EQ(refusal.substr(open + 1, close - open - 1), text::percent_decode(key).value_or("?"))
          << printable(text) << ": " << refusal;
    } else if (kind->libpq_says.ends_with('"') && open != std::string::npos && close > open) {
      const std::string quoted_piece = refusal.substr(open + 1, close - open - 1);
      bool holds = false;
      for (std::size_t at = text.find(quoted_piece); at != std::string::npos; at = text.find(quoted_piece, at + 1)) {
        holds = holds || (at <= fault.at && fault.at <= at + quoted_piece.size());
      }
      EXPECT_TRUE(holds) << printable(text) << ": " << refusal << " (fault at " << fault.at << ")";
    }
  }
}

}  // namespace
}  // namespace tamzel::postgres
