#include "Mail/Class/UClassStandartMail_72.h"

TStandartMail::TStandartMail() = default;

TStandartMail::~TStandartMail()
{
    // The list behind Body belongs to the dispatch cycle and is left alone.
    FSender.clear();
    FReceiver.clear();
    FSubject.clear();
    FServer.clear();
    FErrorText.clear();
    FUserAccount.clear();
    FUserPassword.clear();
}
