// Whether MariaDB's SHOW GRANTS lines give a login EXECUTE on a procedure:
// the ways a right is granted, and the near misses that do not grant it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/DatabaseRights.h"

TEST(DatabaseRights, ExecuteFromTheLinesOfShowGrants) {
  const std::string to = " TO `u`@`%`";
  const struct {
    std::string line;
    bool execute;  // on PRC_BXF_MAIL in the database q_1
  } cases[] = {
      {"GRANT USAGE ON *.*" + to + " IDENTIFIED BY PASSWORD '*AB'", false},
      {"GRANT ALL PRIVILEGES ON *.*" + to + " WITH GRANT OPTION", true},
      {"GRANT SELECT, EXECUTE ON `q_1`.*" + to, true},
      {"GRANT EXECUTE ON `q\\_%`.*" + to, true},      // a pattern matching q_1
      {"GRANT EXECUTE ON `q\\_2`.*" + to, false},     // another database
      {"GRANT EXECUTE ON PROCEDURE `q_1`.`prc_bxf_mail`" + to, true},
      {"GRANT EXECUTE ON PROCEDURE `q_1`.`PRC_KVTR_SUMARY`" + to, false},
      {"GRANT EXECUTE ON FUNCTION `q_1`.`prc_bxf_mail`" + to, false},
      {"GRANT ALTER ROUTINE ON PROCEDURE `q_1`.`prc_bxf_mail`" + to, false},
      {"GRANT SELECT (`EXECUTE`), UPDATE ON `q_1`.`MAIL`" + to, false},
      {"GRANT `role_execute`" + to, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(GrantsAllowExecute({c.line}, "q_1", "PRC_BXF_MAIL"), c.execute);
  }
}
