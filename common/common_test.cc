/*
 * Spot-checks two exact messages: os_error's text for error number 2, and the position parse_json
 * gives a repeated member.
 */
#include <string>

#include "common/base64.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/secret.h"
#include "common/testing.h"

TEST(Failure, OsErrorNamesTheNumber) {
  EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
}

TEST(Json, DuplicateMemberIsRefused) {
  EXPECT_THAT(parse_json("{\"a\":1,\n \"a\":2}"), FailsWith("duplicate field `a` at line 2 column 4"));
}
