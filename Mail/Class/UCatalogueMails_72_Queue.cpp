// The three calls of the mail queue procedure PRC_BXF_MAIL. Each one makes
// and releases its own procedure object on the shared connection and
// swallows every failure without logging (the dispatch cycle carries on).

#include "Mail/Class/UCatalogueMails_72.h"

#include "foundation/DBManagerClass.h"
#include "foundation/MyStoredProc.h"
#include "foundation/UTypeCommon_72.h"

namespace {

const char* const kMailProcedure = "PRC_BXF_MAIL";
const int kPendingStatus = 1;

std::string KindLetter(TStatementKind kind)
{
    std::string letter;
    StatementKindLetter(kind, letter);
    return letter;
}

std::unique_ptr<TMyStoredProc> MailProcedure(const std::string& operation, const std::string& option,
                                             bool withStatus)
{
    TDBManager::GetInstance();
    std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc(kMailProcedure);
    TParams* params = proc->GetParams();
    params->ParamByName("i_operation").SetAsString(operation);
    params->ParamByName("i_option").SetAsString(option);
    if (withStatus) params->ParamByName("i_mail_status").SetAsInteger(kPendingStatus);
    return proc;
}

}  // namespace

int TMailsCatalogue::CountPendingMails()
{
    try {
        auto proc = MailProcedure(KindLetter(skSelect), "A", true);
        TDataSet* rows = proc->OpenProc();
        if (!rows || rows->Eof()) return 0;
        return rows->FieldByName("countmails").AsInteger();
    } catch (...) {
        return 0;
    }
}

std::unique_ptr<TDataSet> TMailsCatalogue::GetPendingMails()
{
    try {
        auto proc = MailProcedure(KindLetter(skSelect), "B", true);
        TDataSet* rows = proc->OpenProc();
        if (!rows) return nullptr;
        std::unique_ptr<TDataSet> batch = rows->TakeOver();
        batch->First();
        return batch;
    } catch (...) {
        return nullptr;
    }
}

void TMailsCatalogue::UpdateMails()
{
    try {
        auto proc = MailProcedure(KindLetter(skUpdate), "A", false);   // i_mail_status goes as null
        proc->executeProc();
        proc->Close();
    } catch (...) {
    }
}
