#pragma once
// The mail catalogue: the three calls of the mail queue procedure
// PRC_BXF_MAIL and the senders (SMTP, SMTP with STARTTLS, local mail system).
//
// Every operation swallows its failures: the counting call answers 0, the
// batch call no result set, the senders false (SMTP senders describe the
// failure in the mail's ErrorText).

#include <memory>

#include "Mail/Class/UClassStandartMail_72.h"
#include "platform/db/DataSet.h"

class TMailsCatalogue {
public:
    TMailsCatalogue() = default;

    // PRC_BXF_MAIL "S"/"A"/1: the column countmails of the first row; 0 on failure.
    int CountPendingMails();
    // PRC_BXF_MAIL "S"/"B"/1: the batch, positioned on its first row, now
    // owned by the caller; null on failure.
    std::unique_ptr<TDataSet> GetPendingMails();
    // PRC_BXF_MAIL "U"/"A" with i_mail_status null.
    void UpdateMails();

    // Picks the sender by Protocol and SSL; never raises.
    bool SendMail(TStandartMail& Mail);
    bool SendMailBySMTP(TStandartMail& Mail);
    bool SendMailBySMTPSSL(TStandartMail& Mail);
    bool SendMailByMAPI(TStandartMail& Mail);
};

// The process-wide instance, made on first use and never freed.
TMailsCatalogue* MailsCatalogue();
