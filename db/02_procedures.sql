-- Stored procedures of the suite that the services call, for the local MariaDB.

DELIMITER //

-- Shared test behaviour: record the call, wait, fail when told to.
CREATE PROCEDURE TEST_CALL_BEGIN(IN p_proc VARCHAR(64), IN p_arg1 TEXT, IN p_arg2 TEXT,
                                 IN p_arg3 TEXT, IN p_when VARCHAR(8))
BEGIN
  DECLARE v_delay DECIMAL(10,3) DEFAULT 0;
  DECLARE v_fail VARCHAR(128) DEFAULT NULL;
  DECLARE v_fail_when VARCHAR(8) DEFAULT NULL;
  INSERT INTO CALL_LOG (PROC_NAME, ARG1, ARG2, ARG3) VALUES (p_proc, p_arg1, p_arg2, p_arg3);
  SELECT IFNULL(MAX(DELAY_SECONDS), 0), MAX(FAIL_TEXT), MAX(FAIL_WHEN)
    INTO v_delay, v_fail, v_fail_when
    FROM VRT_CONTROL WHERE PROC_NAME = p_proc;
  IF v_delay > 0 THEN
    DO SLEEP(v_delay);
  END IF;
  IF v_fail IS NOT NULL AND (v_fail_when IS NULL OR v_fail_when = '' OR v_fail_when = p_when) THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_fail;
  END IF;
END //

-- The mail queue: S/A counts the mails of a status (column countmails),
-- S/B returns up to 64 of them, oldest first, U/A closes a dispatch cycle.
CREATE PROCEDURE PRC_BXF_MAIL(IN i_operation VARCHAR(1), IN i_option VARCHAR(1),
                              IN i_mail_status INT)
BEGIN
  CALL TEST_CALL_BEGIN('PRC_BXF_MAIL', i_operation, i_option, i_mail_status,
                       CONCAT(IFNULL(i_operation, ''), IFNULL(i_option, '')));
  IF i_operation = 'S' AND i_option = 'A' THEN
    SELECT COUNT(*) AS countmails FROM MAIL WHERE STATUS = i_mail_status;
  ELSEIF i_operation = 'S' AND i_option = 'B' THEN
    SELECT IDMAIL, STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER,
           FL_INT_PROTOCOL, FL_INT_FORMAT, fl_int_port, fl_str_user_account,
           fl_str_user_password, fl_int_ssl
      FROM MAIL WHERE STATUS = i_mail_status ORDER BY IDMAIL LIMIT 64;
  END IF;
END //

-- The suite's settings: S/B returns the row of a setting id.
CREATE PROCEDURE PRC_KVTR_SUMARY(IN i_operation VARCHAR(1), IN i_option VARCHAR(1),
                                 IN i_setid INT)
BEGIN
  CALL TEST_CALL_BEGIN('PRC_KVTR_SUMARY', i_operation, i_option, i_setid,
                       CONCAT(IFNULL(i_operation, ''), IFNULL(i_option, '')));
  SELECT SETID AS setid, SETVALUE AS setvalue, AUX AS AUX, DESCRIPTION AS description
    FROM CONFIGURACION WHERE SETID = i_setid;
END //

-- The maintenance procedures: outputs as VRT_CONTROL says.
CREATE PROCEDURE TEST_VRT(IN p_proc VARCHAR(64), IN i_type VARCHAR(50), IN i_value VARCHAR(255),
                          OUT O_STATUS INT, OUT O_ELAPSED_TIME INT,
                          OUT O_COMPONENT_ERR VARCHAR(4000), OUT O_ORA_CODE INT,
                          OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  DECLARE v_found INT DEFAULT 0;
  CALL TEST_CALL_BEGIN(p_proc, i_type, i_value, NULL, NULL);
  SELECT COUNT(*) INTO v_found FROM VRT_CONTROL WHERE PROC_NAME = p_proc;
  IF v_found = 0 THEN
    SET O_STATUS = 1, O_ELAPSED_TIME = 0, O_COMPONENT_ERR = '', O_ORA_CODE = 0, O_ORA_MSG = '';
  ELSE
    SELECT c.O_STATUS, c.O_ELAPSED_TIME, c.O_COMPONENT_ERR, c.O_ORA_CODE, c.O_ORA_MSG
      INTO O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR, O_ORA_CODE, O_ORA_MSG
      FROM VRT_CONTROL c WHERE c.PROC_NAME = p_proc;
  END IF;
END //

CREATE PROCEDURE KVTR_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,
                          OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(4000),
                          OUT O_ORA_CODE INT, OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  CALL TEST_VRT('KVTR_VRT', i_type, i_value, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR,
                O_ORA_CODE, O_ORA_MSG);
END //

CREATE PROCEDURE ZOL_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,
                         OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(4000),
                         OUT O_ORA_CODE INT, OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  CALL TEST_VRT('ZOL_VRT', i_type, i_value, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR,
                O_ORA_CODE, O_ORA_MSG);
END //

CREATE PROCEDURE TIV_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,
                         OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(4000),
                         OUT O_ORA_CODE INT, OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  CALL TEST_VRT('TIV_VRT', i_type, i_value, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR,
                O_ORA_CODE, O_ORA_MSG);
END //

CREATE PROCEDURE RHU_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,
                         OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(4000),
                         OUT O_ORA_CODE INT, OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  CALL TEST_VRT('RHU_VRT', i_type, i_value, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR,
                O_ORA_CODE, O_ORA_MSG);
END //

CREATE PROCEDURE PWE_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,
                         OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(4000),
                         OUT O_ORA_CODE INT, OUT O_ORA_MSG VARCHAR(4000))
BEGIN
  CALL TEST_VRT('PWE_VRT', i_type, i_value, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR,
                O_ORA_CODE, O_ORA_MSG);
END //

DELIMITER ;
