-- Tables of the suite's database that Courivex and Vaultren use, for the local
-- MariaDB of the tests and the demo. Names keep the suite's case: MariaDB on
-- Linux compares table names with case.

CREATE TABLE CONFIGURACION (
  SETID       INT          NOT NULL PRIMARY KEY,
  SETVALUE    VARCHAR(255) NULL,
  AUX         VARCHAR(50)  NULL,
  DESCRIPTION VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Setting 2108: the host on which Vaultren runs (AUX 0: by computer name,
-- 1: by IPv4 address). An empty value accepts every host.
INSERT INTO CONFIGURACION (SETID, SETVALUE, AUX, DESCRIPTION)
VALUES (2108, '', '0', 'Designated host of the maintenance service');

-- Mail queue. STATUS: 1 pending, 2 sent, 3 failed.
-- fl_int_port is text, so that a row can hold a port that is not a number.
CREATE TABLE MAIL (
  IDMAIL               INT           NOT NULL AUTO_INCREMENT PRIMARY KEY,
  STATUS               INT           NOT NULL DEFAULT 1,
  BODY                 LONGTEXT      NULL,
  SENDER               VARCHAR(255)  NULL,
  RECEIVER             VARCHAR(2000) NULL,
  SUBJECT              VARCHAR(1000) NULL,
  CATEGORY             VARCHAR(100)  NULL,
  FL_STR_SERVER        VARCHAR(255)  NULL,
  FL_INT_PROTOCOL      INT           NULL,
  FL_INT_FORMAT        INT           NULL,
  fl_int_port          VARCHAR(20)   NULL,
  fl_str_user_account  VARCHAR(255)  NULL,
  fl_str_user_password VARCHAR(2000) NULL,
  fl_int_ssl           INT           NULL,
  KEY MAIL_STATUS (STATUS, IDMAIL)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Test control: how a procedure behaves. For the five *_VRT procedures the O_*
-- columns are the outputs (NULL gives NULL); every procedure waits
-- DELAY_SECONDS and then, when FAIL_TEXT is set, fails with that text
-- (PRC_BXF_MAIL and PRC_KVTR_SUMARY only for the operation and option pair in
-- FAIL_WHEN, e.g. 'SB', when it is set). A procedure without a row takes the
-- defaults: O_STATUS 1, O_ELAPSED_TIME 0, empty texts, O_ORA_CODE 0, no delay.
CREATE TABLE VRT_CONTROL (
  PROC_NAME       VARCHAR(64)   NOT NULL PRIMARY KEY,
  O_STATUS        INT           NULL,
  O_ELAPSED_TIME  INT           NULL,
  O_COMPONENT_ERR VARCHAR(4000) NULL,
  O_ORA_CODE      INT           NULL,
  O_ORA_MSG       VARCHAR(4000) NULL,
  DELAY_SECONDS   DECIMAL(10,3) NOT NULL DEFAULT 0,
  FAIL_TEXT       VARCHAR(128)  NULL,
  FAIL_WHEN       VARCHAR(8)    NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Every procedure call with its inputs as text (NULL kept), in call order.
CREATE TABLE CALL_LOG (
  ID        BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  PROC_NAME VARCHAR(64)  NOT NULL,
  ARG1      TEXT         NULL,
  ARG2      TEXT         NULL,
  ARG3      TEXT         NULL,
  CALLED_AT TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
