// The three calls of the mail queue procedure PRC_BXF_MAIL. Each one makes
// and releases its own procedure object on the shared connection and
// swallows every failure without a line in the log file (the dispatch cycle
// carries on); the system log is told, or a failing queue would look like an
// empty one.

#include "Mail/Class/UCatalogueMails_72.h"

#include "foundation/DBManagerClass.h"
#include "foundation/MyStoredProc.h"
#include "foundation/UTypeCommon_72.h"
#include "platform/service/EventLog.h"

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

// One of the three calls failed, or worked again: what names it in the system log.
void Failed(const char* call, const std::exception* e)
{
    JournalFault(std::string("queue ") + call, std::string("The mail queue procedure ") + kMailProcedure +
                                                   " failed to " + call + ": " +
                                                   (e ? e->what() : "unknown failure"));
}

void Worked(const char* call)
{
    JournalCleared(std::string("queue ") + call,
                   std::string("The mail queue procedure ") + kMailProcedure + " can " + call + " again");
}

}  // namespace

int TMailsCatalogue::CountPendingMails()
{
    const char* call = "count the pending mails";
    try {
        auto proc = MailProcedure(KindLetter(skSelect), "A", true);
        TDataSet* rows = proc->OpenProc();
        const int count = !rows || rows->Eof() ? 0 : rows->FieldByName("countmails").AsInteger();
        Worked(call);
        return count;
    } catch (const std::exception& e) {
        Failed(call, &e);
        return 0;
    } catch (...) {
        Failed(call, nullptr);
        return 0;
    }
}

std::unique_ptr<TDataSet> TMailsCatalogue::GetPendingMails()
{
    const char* call = "fetch a batch of pending mails";
    try {
        auto proc = MailProcedure(KindLetter(skSelect), "B", true);
        TDataSet* rows = proc->OpenProc();
        std::unique_ptr<TDataSet> batch = rows ? rows->TakeOver() : nullptr;
        if (batch) batch->First();
        Worked(call);
        return batch;
    } catch (const std::exception& e) {
        Failed(call, &e);
        return nullptr;
    } catch (...) {
        Failed(call, nullptr);
        return nullptr;
    }
}

void TMailsCatalogue::UpdateMails()
{
    const char* call = "close the dispatch cycle";
    try {
        auto proc = MailProcedure(KindLetter(skUpdate), "A", false);   // i_mail_status goes as null
        proc->executeProc();
        proc->Close();
        Worked(call);
    } catch (const std::exception& e) {
        Failed(call, &e);
    } catch (...) {
        Failed(call, nullptr);
    }
}
