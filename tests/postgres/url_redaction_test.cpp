#include "postgres/url_redaction.hpp"

#include <gtest/gtest.h>

namespace tamzel::postgres {
namespace {

struct Case {
  const char* url;
  const char* logged;
};

TEST(UrlRedaction, PasswordsNeverSurviveAndEverythingElseDoes) {
  const Case cases[] = {
      {"postgres://tamzel:s3cret@127.0.0.1:5432/db", "postgres://tamzel:********@127.0.0.1:5432/db"},
      {"postgresql://u:p%40ss@host/db?sslmode=disable", "postgresql://u:********@host/db?sslmode=disable"},
      // An empty password is still a password field.
      {"postgres://u:@host/db", "postgres://u:********@host/db"},
      // A '?' or ':' inside the password belongs to it: libpq reads the user
      // information up to the first '@' before any '/'.
      {"postgres://u:a?b:c@host/db", "postgres://u:********@host/db"},
      {"postgres://u:secret@host/db?application_name=x&password=other",
       "postgres://u:********@host/db?application_name=x&password=********"},
      {"postgres://host/db?password=q&user=u", "postgres://host/db?password=********&user=u"},
      // Nothing to hide.
      {"postgres://user@host:1/db", "postgres://user@host:1/db"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres:///db?host=/tmp", "postgres:///db?host=/tmp"},
      // An '@' after the first '/' is not user information.
      {"postgres://host/db@x", "postgres://host/db@x"},
      // key=value connection strings.
      {"host=localhost password=s3cret dbname=db", "host=localhost password=******** dbname=db"},
      {"password = 'it\\'s a secret' user=u", "password = ******** user=u"},
      {"user=u passwordx=keep", "user=u passwordx=keep"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_connection_url(c.url), c.logged) << c.url;
  }
}

}  // namespace
}  // namespace tamzel::postgres
