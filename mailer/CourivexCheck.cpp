/*
 * Runs the mail service's start checks in order and returns the verdict of Finish. Without
 * settings, every later check is skipped. The procedure and the status write are checked only once
 * the key, the password and the database pass. The log folder, the local mail program and the
 * sandbox follow whenever the settings loaded.
 */
#include "mailer/CourivexCheck.h"

#include <ostream>

#include "foundation/ExceptionLog.h"
#include "foundation/ServiceCheck.h"
#include "platform/mapi/MapiSession.h"

int CourivexCheck(std::ostream& Out) {
  TServiceCheck check("MailerQuorin", CourivexLog.FileName, Out);
  check.ServiceEnvironmentAndUser();
  if (!check.Settings()) {
    check.Skip("key, database, folders, local mail program", "not checked without settings");
  } else {
    if (check.KeyAndPassword() && check.Database()) {
      check.Procedure("PRC_BXF_MAIL", {"i_operation", "i_option", "i_mail_status"});
      // The status write of each mail, as the dispatch writes it.
      check.Right("status write UPDATE MAIL", "UPDATE MAIL SET STATUS = 2 WHERE IDMAIL = 0 AND 1 = 0", "UPDATE MAIL");
    } else {
      check.Skip("procedure PRC_BXF_MAIL, status write UPDATE MAIL", "not checked without a connection");
    }
    check.LogFolder();

    // Only the mails that ask for the machine's mail system need it.
    const std::string item = "local mail program " + SendmailProgramPath();
    try {
      TMapiSession session;
      session.SetActive(true);
      check.Ok(item, "found, executable by " + check.CheckedAs());
    } catch (const std::exception& e) {
      // A local mail program that cannot be activated gives a warning, not a failure, since only
      // some mails use it.
      check.Warn(item, std::string(e.what()) + " (only the mails sent through the machine's mail system need it)");
    }
    const std::string mailProgram = SendmailProgramPath();
    // The mail program is passed on only when MailProgramNeedsSetId says so; otherwise an empty
    // name is passed.
    check.Sandbox({check.Config().LogFolder}, MailProgramNeedsSetId(mailProgram) ? mailProgram : "");
  }
  return check.Finish();
}
